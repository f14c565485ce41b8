// Seeded random calls between a camera sender, a receiver and a third member without video:
// camera restarts, every reason a sender drops a frame (a run's keyframe among them), the
// sender removed and added back, a camera running while its member has no group, the third
// member joining and leaving, the group founded again, a new engine of the sender's member,
// a member whose relay link is lost and made again, and a relay that loses, duplicates,
// delays, reorders and replays. A delta frame is delivered only right after the frame it was
// predicted from, but for the one order that neither the send nor the receive rule can see:
// a delta of a newer run whose id follows an older run's frame, that is its sender's first
// frame of a later epoch of the same group, and none of whose run's frames since the last
// delivery the receiver could open. A keyframe the receiver can open, newer than what it
// delivered, is delivered. The sender asks for keyframes exactly where its rule says. Once
// the call is clean again, the stream recovers.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "e2ee/mls_group.h"
#include "e2ee/mls_identity.h"
#include "e2ee/mls_session.h"
#include "e2ee/sframe_header.h"
#include "engine/command_handling.h"
#include "engine/datagram_channel.h"
#include "engine/engine_command.h"
#include "engine/video_receive.h"
#include "engine/video_send.h"
#include "engine/voice_session.h"
#include "camera_call_fixture.h"
#include "group_events_fixture.h"

namespace zandrel::engine {
namespace {

using namespace std::chrono_literals;
using video_fixture::Bytes;
using video_fixture::CHANNEL;
using video_fixture::Clock;
using video_fixture::commit_of;
using video_fixture::handle;
using video_fixture::Peer;
using video_fixture::ready;

constexpr std::uint64_t SENDER_USER = 101;
constexpr auto CAMERA = media::VideoSource::Camera;

constexpr int SEEDS = 32;
constexpr int RANDOM_STEPS = 260;
constexpr int CLEAN_STEPS = 75;  // 3 s

// What became of a frame given to the sending camera.
enum class Outcome { Sent, NoGroup, NoKeyframeYet, CodecName, Encryption, TooLarge, Flushed };

const char* outcome_name(Outcome outcome) {
  static const char* const names[] = {
      "sent",     "no group",  "no keyframe of its run yet", "codec name too long",
      "encryption fails", "too large", "lost in a flush"};
  return names[static_cast<int>(outcome)];
}

struct SentFrame {
  int step = 0;
  int run = 0;              // the test's own count of the sender's runs
  std::uint32_t index = 0;  // frames given to the run before this one
  std::uint32_t id = 0;     // the frame id it carries
  bool keyframe = false;
  Outcome outcome = Outcome::Sent;
  int group = 0;  // the sender's group, as this test counts them; 0 for none
  std::uint64_t epoch = 0;
  std::uint64_t counter = 0;  // from the SFrame header of the first fragment, once queued
  std::vector<bool> reached;  // fragments that reached the receiver
  std::size_t reached_count = 0;
  std::optional<std::uint64_t> first_arrival;  // the arrival that brought its first fragment
  std::optional<std::uint64_t> complete_at;    // the arrival that brought its last fragment
  std::uint64_t first_generation = 0;          // the receiver's group generation at the first
  // The receiver could not put it together from its own fragments: it had no group when the
  // first arrived, or another frame's unfinished fragments ahead of the stream held its id.
  bool spoiled = false;
  // All its fragments came one after another, unspoiled, and the receiver held keys for its
  // group and epoch when the last came: the receiver opened it.
  bool opened_whole = false;
  bool delivered = false;
};

struct Run {
  const char* origin;
  std::uint32_t given = 0;
  bool keyframe_queued = false;
};

struct Delivery {
  std::uint32_t serial;
  std::uint64_t generation;  // the receiver's group generation then
  std::uint64_t arrival;
};

// A newer run's delta frame taken for the one after an older run's frame `before`.
struct Excused {
  std::uint32_t serial;
  std::uint32_t before;
  std::uint64_t arrival;
};

struct PendingCommit {
  int group;
  std::uint64_t committer;
  Bytes commit;
  int due;
};

struct Member {
  std::unique_ptr<Peer> peer;
  int group = 0;  // 0: in none
  std::deque<PendingCommit> inbox;
  std::optional<Bytes> key_package;
  std::size_t given_at_publish = 0;
};

constexpr int RECEIVER = 0;
constexpr int SENDER = 1;
constexpr int THIRD = 2;

struct Tally {
  std::map<std::string, int> counts;
  Clock::duration slowest_recovery{};
};

// One seeded call, in steps of 40 ms. Every frame carries its serial number as timestamp,
// which is authenticated and comes back with the delivered frame, so each delivery is
// matched to what was given: its run, id, group, epoch and SFrame counter.
class OrdersCall {
 public:
  using PeerFactory = std::function<std::unique_ptr<Peer>(std::uint32_t leaf)>;

  OrdersCall(std::uint32_t seed, PeerFactory make_peer, Tally& tally)
      : seed_(seed), rng_(seed), make_peer_(std::move(make_peer)), tally_(tally), plans_(seed) {}

  void run() {
    start();
    // A frame too large to send costs some 230 MB of copies: one seed in eight gives one.
    const int too_large_from = seed_ % 8 == 0 ? uniform(20, RANDOM_STEPS - 20) : INT_MAX;
    for (int i = 0; i < RANDOM_STEPS && !failed_; ++i) {
      too_large_due_ = step_ >= too_large_from && !too_large_given_;
      step(true);
    }
    if (failed_) return;
    converge();
    const int clean_from = step_;
    const std::size_t clean_serial = sent_.size();
    for (int i = 0; i < CLEAN_STEPS && !failed_; ++i) step(false);
    if (failed_) return;
    expect_recovered(clean_from, clean_serial);
    tell_excused();
  }

 private:
  // ---- randomness, the same with any standard library ----
  bool chance(double p) { return rng_() < p * 4294967296.0; }
  int uniform(int low, int high) {
    return low + static_cast<int>(rng_() % static_cast<std::uint32_t>(high - low + 1));
  }
  int pick(const std::vector<int>& from) { return from[rng_() % from.size()]; }

  void count(const std::string& what) { ++tally_.counts[what]; }
  void note(const std::string& line) {
    log_.push_back("step " + std::to_string(step_) + ": " + line);
  }
  std::string recent_log() const {
    std::string out;
    for (std::size_t i = log_.size() > 150 ? log_.size() - 150 : 0; i < log_.size(); ++i) {
      out += log_[i] + "\n";
    }
    return out;
  }
  void fail(const std::string& what) {
    ADD_FAILURE() << "seed " << seed_ << ", step " << step_ << ": " << what
                  << "\nThe call so far:\n" << recent_log();
    failed_ = true;
  }

  // ---- members and their groups ----
  Peer& peer(int who) { return *members_[who].peer; }
  std::uint64_t user(int who) { return peer(who).session.user; }
  std::uint64_t epoch(int who) { return peer(who).session.mls->current_keys->epoch; }
  static const char* name(int who) {
    static const char* const names[] = {"receiver", "sender", "third member"};
    return names[who];
  }

  bool has_leaf(int who, std::uint64_t of_user) {
    const auto& mls = peer(who).session.mls;
    if (!mls || !mls->group) return false;
    const auto identity = e2ee::decimal_user_id(of_user);
    for (const auto& [leaf, member] : e2ee::group_members(*mls->group)) {
      if (member == identity) return true;
    }
    return false;
  }

  void take_in(int who, const PendingCommit& pending) {
    Member& member = members_[who];
    if (member.group != pending.group) return;  // it has left that group since
    handle(peer(who), VoiceEvent::Commit{CHANNEL, pending.committer, pending.commit});
    if (!peer(who).session.mls) {
      note(std::string(name(who)) + " takes its removal in");
      member.group = 0;
      member.inbox.clear();
      return;
    }
    if (who != RECEIVER) return;
    const std::uint64_t reached = epoch(RECEIVER);
    const auto arrived = arrived_epoch_.find(pending.group);
    if (arrived != arrived_epoch_.end() && arrived->second >= reached) {
      count("receiver took a commit in after frames of its epoch arrived");
    } else if (members_[SENDER].group == pending.group && epoch(SENDER) >= reached) {
      count("receiver took a commit in after the sender");
    } else {
      count("receiver took a commit in before the sender");
    }
  }

  void take_in_all(int who) {
    while (!members_[who].inbox.empty()) {
      const PendingCommit pending = std::move(members_[who].inbox.front());
      members_[who].inbox.pop_front();
      take_in(who, pending);
    }
  }

  void take_in_everything() {
    for (const int who : {RECEIVER, SENDER, THIRD}) take_in_all(who);
  }

  void take_in_due() {
    for (const int who : {RECEIVER, SENDER, THIRD}) {
      if (who == RECEIVER && hold_receiver_) continue;
      auto& inbox = members_[who].inbox;
      while (!inbox.empty() && inbox.front().due <= step_) {
        const PendingCommit pending = std::move(inbox.front());
        inbox.pop_front();
        take_in(who, pending);
      }
    }
  }

  // Those of `among` in `group` that, up to date with its commits, may commit.
  std::vector<int> committers_in(int group, std::initializer_list<int> among) {
    std::vector<int> out;
    for (const int who : among) {
      if (group == 0 || members_[who].group != group) continue;
      take_in_all(who);
      if (members_[who].group == group) out.push_back(who);
    }
    return out;
  }

  // The other members of the committer's group get the commit, each after its own delay.
  void distribute(int committer, const Bytes& commit, int except = -1) {
    const int group = members_[committer].group;
    for (const int who : {RECEIVER, SENDER, THIRD}) {
      if (who == committer || who == except || members_[who].group != group) continue;
      auto& inbox = members_[who].inbox;
      int due = step_ + (clean_ || chance(0.4) ? 0 : uniform(1, 4));
      if (!inbox.empty()) due = std::max(due, inbox.back().due);
      inbox.push_back({group, user(committer), commit, due});
    }
  }

  // A member founds or joins a group: its engine asks for a keyframe of a run that has none
  // queued, by the clock it reads itself.
  void enter_group(int who, VoiceEvent event) {
    const bool waiting = who == SENDER && sending() && !runs_.back().keyframe_queued;
    const Clock::time_point before = Clock::now();
    handle(peer(who), std::move(event));
    if (waiting) engine_asks(before, Clock::now());
    if (who == SENDER && sending()) {
      count(waiting ? "entering a group asked for the run's keyframe"
                    : "entering a group with the run's keyframe queued asked nothing");
    }
  }

  void found(int who, bool by_ready = false) {
    by_ready = by_ready || chance(0.5);
    if (by_ready) {
      enter_group(who, ready(peer(who), true));
    } else {
      enter_group(who, VoiceEvent::CreateGroup{CHANNEL});
    }
    Member& member = members_[who];
    member.group = current_ = ++groups_;
    member.inbox.clear();
    member.key_package.reset();
    note(std::string(name(who)) + " founds group " + std::to_string(current_) +
         (by_ready ? " by Ready" : " by CreateGroup"));
    count(by_ready ? "group founded by Ready" : "group founded by CreateGroup");
    count(std::string("group founded by the ") + name(who));
  }

  void publish(int who) {
    const auto published = handle(peer(who), ready(peer(who), false));
    members_[who].key_package =
        std::get<GatewayMessage::VoiceKeyPackage>(published.at(0).value).key_package;
    members_[who].given_at_publish = sent_.size();
    note(std::string(name(who)) + " gets a Ready and publishes a key package");
  }

  void remove(int committer, std::uint64_t of_user) {
    take_in_all(committer);
    const auto committed = handle(peer(committer), VoiceEvent::RemoveMember{CHANNEL, of_user});
    if (committed.empty()) return;
    note(std::string(name(committer)) + " removes user " + std::to_string(of_user) +
         " from group " + std::to_string(members_[committer].group) + ", now at epoch " +
         std::to_string(epoch(committer)));
    distribute(committer, commit_of(committed).commit);
  }

  // The committer adds the newcomer's key package, after removing any leaf its user left
  // behind (an engine that is gone), and the newcomer joins from the Welcome.
  void admit(int committer, int newcomer) {
    Member& joining = members_[newcomer];
    take_in_all(committer);
    if (has_leaf(committer, user(newcomer))) remove(committer, user(newcomer));
    const auto committed = handle(
        peer(committer), VoiceEvent::AddMember{CHANNEL, user(newcomer), *joining.key_package});
    const auto& commit = commit_of(committed);
    distribute(committer, commit.commit, newcomer);
    enter_group(newcomer, VoiceEvent::Welcome{CHANNEL, commit.welcome->welcome});
    joining.group = members_[committer].group;
    joining.inbox.clear();
    joining.key_package.reset();
    note(std::string(name(committer)) + " adds the " + name(newcomer) + " to group " +
         std::to_string(joining.group) + ", now at epoch " + std::to_string(epoch(committer)));
    count("joined from a Welcome");
    for (std::size_t s = joining.given_at_publish; s < sent_.size(); ++s) {
      if (sent_[s].outcome == Outcome::Sent) {
        count("frames sent between a Ready and its Welcome");
        break;
      }
    }
    if (newcomer == SENDER) count("sender added back");
    if (newcomer == THIRD) count("third member joined");
  }

  // A step towards the group founded last: a Ready first, the Welcome later. Where nobody
  // is left there to add the member, it founds the next group itself.
  void join_step(int who) {
    if (!members_[who].key_package) {
      publish(who);
      return;
    }
    std::vector<int> committers;
    for (const int c : committers_in(current_, {RECEIVER, SENDER, THIRD})) {
      if (c != who) committers.push_back(c);
    }
    if (committers.empty()) {
      found(who);
    } else {
      admit(pick(committers), who);
    }
  }

  // The third member joins the sender's group or leaves it: one epoch later.
  void toggle_third(bool sender_commits) {
    const int group = members_[SENDER].group;
    const auto committers = sender_commits ? committers_in(group, {SENDER})
                                           : committers_in(group, {RECEIVER, SENDER});
    if (committers.empty()) return;
    const int committer = pick(committers);
    if (!committers_in(group, {THIRD}).empty()) {
      remove(committer, user(THIRD));
      count("third member left");
    } else {
      if (!members_[THIRD].key_package) publish(THIRD);
      admit(committer, THIRD);
    }
  }

  // ---- the camera and its application ----
  bool sending() { return peer(SENDER).session.video_senders.contains(CAMERA); }
  media::VideoSendState& camera() { return peer(SENDER).session.video_senders.at(CAMERA); }
  int current_run() const { return static_cast<int>(runs_.size()) - 1; }

  // The sender's SFrame state for the camera in its current epoch, once it sealed there.
  bool has_camera_keys() {
    const auto& mls = peer(SENDER).session.mls;
    return mls && mls->current_keys && mls->current_keys->senders.contains(2);
  }
  e2ee::SenderState& camera_keys() {
    return peer(SENDER).session.mls->current_keys->senders.at(2);
  }

  // Some runs begin with frames whose codec name is too long, the keyframe asked for among
  // them: the run goes on once the application gives a keyframe the engine takes.
  void new_run(const char* origin) {
    runs_.push_back({origin});
    note("run " + std::to_string(current_run()) + " starts: " + origin);
    bad_codec_frames_ = !clean_ && plan_.kind == Plan::None && chance(0.15) ? uniform(1, 3) : 0;
  }

  void set_camera(bool on) {
    const bool enabling = on && !sending();
    peer(SENDER).session.send_camera = on;
    sync_video_senders(peer(SENDER).session, now_);
    camera_on_ = on;
    if (enabling) engine_asks(now_, now_);
  }

  // ---- the sender's keyframe asks ----
  // The engine asked the camera for a keyframe on its own, between `low` and `high` by the
  // clock it read: dropped delta frames ask again only 500 ms after that.
  void engine_asks(Clock::time_point low, Clock::time_point high) {
    ++expected_asks_;
    ask_low_ = low;
    ask_high_ = high;
  }

  // The sender's events since the last look hold exactly the keyframe asks for the camera
  // expected meanwhile (up to `maybe` more); the application takes them in.
  int take_sender_events(const std::string& after, int maybe = 0) {
    int asks = 0;
    for (const auto& e : peer(SENDER).take_events()) {
      const auto* k = std::get_if<EngineEvent::KeyframeRequested>(&e.value);
      if (k && k->source == CAMERA) ++asks;
    }
    if (asks < expected_asks_ || asks > expected_asks_ + maybe) {
      fail("the sender asked for " + std::to_string(asks) + " keyframes " + after +
           ", expected " + std::to_string(expected_asks_) +
           (maybe > 0 ? " or up to " + std::to_string(maybe) + " more" : ""));
    }
    expected_asks_ = 0;
    if (asks > 0) asked_ = true;
    return asks;
  }

  // The sender's member loses its relay link (or the receiver's does). The application joins
  // the channel again through the engine's own Join, which drops the link, its senders and
  // the group; the gateway's Ready comes, founding a group or asking for a key package, and
  // then the engine makes the link and sets up its enabled sources again.
  void relink(int who) {
    if (who == SENDER) take_sender_events("before the link was lost");
    asio::io_context io;
    asio::co_spawn(io,
                   handle_command(peer(who).session, datagrams_.sender,
                                  EngineCommand{EngineCommand::Join{CHANNEL, false, false}}),
                   asio::detached);
    io.run();
    EXPECT_FALSE(peer(who).session.socket);
    EXPECT_TRUE(peer(who).session.video_senders.empty());
    Member& member = members_[who];
    member.group = 0;
    member.inbox.clear();
    member.key_package.reset();
    note(std::string(name(who)) + " loses its relay link and joins the channel again");
    count(std::string("relay link of the ") + name(who) + " lost and made again");
    if (chance(0.25)) {
      found(who, true);
    } else {
      publish(who);
    }
    peer(who).session.socket = std::make_shared<asio::ip::udp::socket>(socket_io_);
    sync_video_senders(peer(who).session, now_);
    if (who == SENDER && peer(SENDER).session.send_camera) {
      EXPECT_TRUE(sending());
      engine_asks(now_, now_);
      new_run("relay link made again");
    }
  }

  // Off and on again. The application starts the new run with the keyframe its engine asks
  // for, or ignores that for a few frames and goes on with delta frames.
  void restart_camera() {
    set_camera(false);
    set_camera(true);
    new_run("camera restarted");
    count("camera restarted");
    if (!clean_ && chance(0.5)) {
      deaf_ = uniform(1, 8);
      count("restart begins with delta frames");
    } else {
      count("restart begins with a keyframe");
    }
  }

  // The sender's member comes back with a new engine; the old one is gone, though its
  // packets may still be on the relay. Its leaf is removed at once here, or before the new
  // engine is added.
  void new_engine() {
    take_sender_events("before its member's new engine");
    members_[SENDER] = Member{};
    members_[SENDER].peer = make_peer_(1);
    peer(SENDER).session.mls.reset();
    asked_ = false;
    deaf_ = 0;
    note("a new engine of the sender's member");
    count("new engine of the sender's member");
    if (camera_on_) {
      set_camera(true);
      new_run("new engine");
    }
    if (chance(0.5)) {
      for (const int who : {RECEIVER, THIRD}) {
        if (!committers_in(members_[who].group, {who}).empty() && has_leaf(who, SENDER_USER)) {
          remove(who, SENDER_USER);
          break;
        }
      }
    }
  }

  static media::EncodedVideoFrame frame(std::uint32_t serial, bool keyframe, std::size_t bytes,
                                        std::string codec = "vp8") {
    media::EncodedVideoFrame f;
    f.codec = std::move(codec);
    f.data.assign(bytes, static_cast<std::uint8_t>(serial));
    f.timestamp = serial;
    f.width = 320;
    f.height = 240;
    f.keyframe = keyframe;
    return f;
  }

  // What the engine does with the frame, in the order it checks.
  Outcome expected_outcome(const media::EncodedVideoFrame& f, bool queue_overfull) {
    if (!peer(SENDER).session.mls) return Outcome::NoGroup;
    if (!f.keyframe && !runs_.back().keyframe_queued) return Outcome::NoKeyframeYet;
    if (f.codec.size() >= 256) return Outcome::CodecName;
    if (has_camera_keys() && camera_keys().exhausted) return Outcome::Encryption;
    if (f.data.size() >= 65535 * VIDEO_FRAGMENT_PAYLOAD) return Outcome::TooLarge;
    if (queue_overfull) return Outcome::Flushed;
    return Outcome::Sent;
  }

  // Gives one frame to the camera and records it. Every frame spends its id, and it is
  // queued exactly when nothing drops it. Without a group nothing is asked for; a delta
  // frame dropped for want of its run's keyframe asks 500 ms after the engine's last ask;
  // a flush starts every run over and asks for each keyframe.
  std::uint32_t give(const media::EncodedVideoFrame& f, bool queue_overfull) {
    const auto serial = static_cast<std::uint32_t>(sent_.size());
    Run& run = runs_.back();
    SentFrame sent;
    sent.step = step_;
    sent.run = current_run();
    sent.index = run.given++;
    sent.id = camera().frame_id;
    sent.keyframe = f.keyframe;
    sent.outcome = expected_outcome(f, queue_overfull);
    sent.group = members_[SENDER].group;
    if (peer(SENDER).session.mls) sent.epoch = epoch(SENDER);
    const auto& queue = peer(SENDER).session.video_queue.packets;
    const std::size_t queued_before = queue.size();

    send_video_frame(peer(SENDER).session, CAMERA, f, now_);

    int maybe_asks = 0;
    if (sent.outcome == Outcome::Flushed) {
      engine_asks(now_, now_);
      for (Run& each : runs_) each.keyframe_queued = false;
    } else if (sent.outcome == Outcome::NoKeyframeYet) {
      if (now_ - ask_high_ >= KEYFRAME_REQUEST_INTERVAL) {
        engine_asks(now_, now_);
      } else if (now_ - ask_low_ >= KEYFRAME_REQUEST_INTERVAL) {
        maybe_asks = 1;  // the engine's clock read falls either side
      }
    }
    if (take_sender_events("for " + describe(sent), maybe_asks) > 0) ask_low_ = ask_high_ = now_;
    if (sent.outcome == Outcome::NoGroup) {
      count(members_[SENDER].key_package ? "camera ran while its member waited for a Welcome"
                                         : "camera ran while its member was out of any group");
    }

    EXPECT_EQ(sent.id, sent.index) << "ids count every frame given to the run";
    EXPECT_EQ(camera().frame_id, sent.id + 1);
    const std::size_t queued = queue.size() - std::min(queue.size(), queued_before);
    if (sent.outcome == Outcome::Flushed) {
      EXPECT_TRUE(queue.empty()) << describe(sent) << " was not flushed";
    } else {
      EXPECT_EQ(queued > 0, sent.outcome == Outcome::Sent)
          << describe(sent) << (queued > 0 ? " went out" : " did not go out");
    }
    if (sent.outcome != Outcome::Sent) {
      count(std::string("dropped: ") + outcome_name(sent.outcome));
    }
    if (queued > 0) {
      const auto header = e2ee::parse_sframe_header(
          std::span<const std::uint8_t>(queue[queued_before]).subspan(VIDEO_FRAGMENT_HEADER));
      EXPECT_TRUE(header);
      if (header) sent.counter = header->counter;
      sent.reached.assign(queued, false);
      if (!f.keyframe && !run.keyframe_queued) {
        fail(describe(sent) + " went out before a keyframe of its run");
      }
      run.keyframe_queued = run.keyframe_queued || f.keyframe;
    }
    EXPECT_EQ(camera().keyframe_queued, run.keyframe_queued) << describe(sent);
    sent_.push_back(std::move(sent));
    return serial;
  }

  enum class Drop { None, CodecName, Encryption, TooLarge, Flush };

  void give_frame() {
    take_sender_events("before the application's next frame");
    given_this_step_ = true;
    if (!sending()) return;  // the camera is off: the application gives nothing
    bool keyframe = false;
    if (plan_flush_pending_) {
      keyframe = true;
    } else if (!force_delta_) {
      keyframe = (asked_ && deaf_ == 0) || (!clean_ && plan_.kind == Plan::None && chance(0.02));
    }
    if (deaf_ > 0) --deaf_;
    const bool delta_only = std::exchange(force_delta_, false);

    const auto serial = static_cast<std::uint32_t>(sent_.size());
    const bool has_group = peer(SENDER).session.mls.has_value();
    const bool run_keyframe_queued = runs_.back().keyframe_queued;
    Drop drop = Drop::None;
    if (plan_flush_pending_) {
      drop = Drop::Flush;
      plan_flush_pending_ = false;
    } else if (!clean_ && plan_.kind == Plan::None) {
      const std::uint32_t r = rng_() % 1000;
      // Every other too-large frame is the keyframe a run waits for.
      const bool too_large_keyframe = seed_ % 16 == 0;
      if (too_large_due_ && has_group && run_keyframe_queued != too_large_keyframe &&
          !(too_large_keyframe && delta_only)) {
        drop = Drop::TooLarge;
        keyframe = keyframe || too_large_keyframe;
        too_large_given_ = true;
      } else if (bad_codec_frames_ > 0) {
        drop = Drop::CodecName;
        --bad_codec_frames_;
        count("a run's first frames dropped for the codec name");
      } else if (r < 20) {
        drop = Drop::CodecName;
      } else if (r < 40 && has_camera_keys()) {
        drop = Drop::Encryption;
      } else if (r < 55) {
        drop = Drop::Flush;
        // The frame that fills the queue may be a keyframe: it is lost with the rest.
        if (!delta_only && has_group && chance(0.3)) keyframe = true;
      }
    }
    if (keyframe) asked_ = false;
    if (drop == Drop::Flush &&
        expected_outcome(frame(serial, keyframe, 700'000), false) != Outcome::Sent) {
      drop = Drop::None;
    }

    const std::size_t bytes = static_cast<std::size_t>(uniform(200, 3000));
    switch (drop) {
      case Drop::None:
        relay(give(frame(serial, keyframe, bytes), false));
        break;
      case Drop::CodecName:
        relay(give(frame(serial, keyframe, bytes, std::string(256, 'c')), false));
        break;
      case Drop::Encryption:
        camera_keys().exhausted = true;
        relay(give(frame(serial, keyframe, bytes), false));
        camera_keys().exhausted = false;
        break;
      case Drop::TooLarge: {
        const auto big = give(frame(serial, keyframe, 65535 * VIDEO_FRAGMENT_PAYLOAD), false);
        if (keyframe && sent_[big].outcome == Outcome::TooLarge) {
          count("dropped: the keyframe a run waits for, too large");
        }
        relay(big);
        break;
      }
      case Drop::Flush: {
        // A frame over the queue's byte limit goes into the empty queue; the next one does
        // not fit, and the queue is flushed with both. That one is now and then a keyframe
        // too, lost as it overflows.
        const bool next_keyframe = !clean_ && plan_.kind == Plan::None && chance(0.25);
        const auto big = give(frame(serial, keyframe, 700'000), false);
        const auto next = give(frame(serial + 1, next_keyframe, bytes), true);
        sent_[big].outcome = Outcome::Flushed;
        sent_[big].reached.clear();
        count(std::string("dropped: ") + outcome_name(Outcome::Flushed));
        if (keyframe) count("dropped: a queued keyframe flushed by the next frame");
        if (next_keyframe) count("dropped: a keyframe that overflowed the queue");
        relay(big);
        relay(next);
        break;
      }
    }
  }

  // ---- the relay ----
  struct InFlight {
    int due;
    std::uint64_t order;
    Bytes packet;
  };

  void schedule(const Bytes& packet, int delay) {
    in_flight_.push_back({step_ + delay, next_order_++, packet});
  }

  void relay(std::uint32_t serial) {
    const SentFrame& f = sent_[serial];
    note("gives " + describe(f));
    if (f.reached.empty()) return;  // nothing went out
    std::vector<Bytes> packets;
    auto& queue = peer(SENDER).session.video_queue;
    while (!queue.packets.empty()) packets.push_back(queue.packets.pop_front());
    queue.queued_bytes = 0;
    history_.push_back(packets);
    if (history_.size() > 150) history_.pop_front();

    if (plan_.kind == Plan::NewRunBehind && f.run == plan_.run && f.index < plan_.target) {
      hide(packets, f);
      return;
    }
    // While an order is set up, the relay does only what the order says.
    if (clean_ || plan_.kind != Plan::None) {
      for (const Bytes& p : packets) schedule(p, 0);
      return;
    }
    if (outage_until_ > step_) {
      for (std::size_t i = 0; i < packets.size(); ++i) count("relay lost a packet");
      return;
    }
    for (const Bytes& p : packets) {
      if (chance(0.04)) {
        count("relay lost a packet");
        continue;
      }
      const bool late = chance(0.08);
      if (late) count("relay delayed a packet");
      schedule(p, late ? uniform(1, 5) : 0);
      if (chance(0.04)) {
        count("relay duplicated a packet");
        schedule(p, uniform(0, 5));
      }
    }
  }

  // Anyone on the relay sends an old frame's packets again, all or some of them.
  void replay() {
    if (history_.empty()) return;
    const auto& packets = history_[rng_() % history_.size()];
    const bool some = chance(0.3);
    for (const Bytes& p : packets) {
      if (!some || chance(0.5)) schedule(p, uniform(0, 3));
    }
    count("relay replayed an old frame");
  }

  void deliver_due() {
    std::vector<InFlight> due;
    std::vector<InFlight> later;
    for (auto& f : in_flight_) (f.due <= step_ ? due : later).push_back(std::move(f));
    in_flight_ = std::move(later);
    std::sort(due.begin(), due.end(), [](const InFlight& a, const InFlight& b) {
      return std::pair{a.due, a.order} < std::pair{b.due, b.order};
    });
    if (!clean_ && due.size() > 1 && chance(0.15)) {
      std::shuffle(due.begin(), due.end(), rng_);
      count("relay reordered packets");
    }
    for (const InFlight& f : due) {
      auto parsed = media::parse_media_packet(f.packet);
      ASSERT_TRUE(parsed);
      const auto* fragment = std::get_if<media::VideoFragment>(&*parsed);
      ASSERT_NE(fragment, nullptr);
      ++arrivals_;
      const std::uint32_t serial = fragment->timestamp;
      SentFrame& sent = sent_.at(serial);
      ASSERT_LT(fragment->fragment_index, sent.reached.size());
      if (serial != last_arrived_) {
        last_arrived_ = serial;
        run_from_ = arrivals_;
      }
      if (!sent.first_arrival) first_fragment_arrives(sent, serial);
      bool completes = false;
      if (!sent.reached[fragment->fragment_index]) {
        sent.reached[fragment->fragment_index] = true;
        if (++sent.reached_count == sent.reached.size()) {
          sent.complete_at = arrivals_;
          completes = true;
          sent.opened_whole = !sent.spoiled && run_from_ <= *sent.first_arrival && opens(sent);
        }
      }
      // A keyframe the receiver opens, newer than all it delivered, is delivered whatever its
      // id: one behind the stream is held until whole, since it may start a new run.
      const bool owed =
          completes && sent.opened_whole && sent.keyframe && newer_than_delivered(sent);
      const bool behind = !deliveries_.empty() && sent.id <= sent_[deliveries_.back().serial].id;
      auto& arrived = arrived_epoch_[sent.group];
      arrived = std::max(arrived, sent.epoch);
      if (sent.run != current_run()) {
        note("fragment " + std::to_string(fragment->fragment_index) + " of " + describe(sent) +
             " arrives");
      }
      receive_video_fragment(peer(RECEIVER).session, *fragment, now_);
      take_videos();
      if (failed_) return;
      if (owed) {
        if (!sent.delivered) {
          return fail(describe(sent) + " came whole where the receiver could open it, newer" +
                      " than every frame it delivered, and was not delivered");
        }
        count(behind ? "keyframe behind the stream opened whole and delivered"
                     : "keyframe opened whole and delivered");
      }
    }
  }

  // The receiver takes a frame's fragments in only with a group, and a frame ahead of the
  // stream joins whatever is held under its id.
  void first_fragment_arrives(SentFrame& f, std::uint32_t serial) {
    f.first_arrival = arrivals_;
    const VoiceSession& receiver = peer(RECEIVER).session;
    f.first_generation = receiver.group_generation;
    if (!receiver.mls) {
      f.spoiled = true;
      return;
    }
    const VideoStreams::Key key{1001u, std::uint8_t{2}};
    if (!receiver.video_streams.contains(key)) return;
    const VideoStream& stream = receiver.video_streams.at(key);
    if (stream.last_completed && !media::frame_id_newer(f.id, *stream.last_completed)) return;
    const auto held = stream.frames.find(f.id);
    if (held != stream.frames.end() && held->second.timestamp != serial) f.spoiled = true;
  }

  // Whether the receiver holds keys for the frame's group and epoch, in the group it was in
  // when the frame's first fragment came.
  bool opens(const SentFrame& f) {
    const auto& mls = peer(RECEIVER).session.mls;
    if (!mls || members_[RECEIVER].group != f.group ||
        peer(RECEIVER).session.group_generation != f.first_generation) {
      return false;
    }
    return mls->current_keys->epoch == f.epoch ||
           (mls->previous_keys && mls->previous_keys->epoch == f.epoch);
  }

  // Whether the frame stands after the last one delivered in its sender's sequence as the
  // receiver sees it: a later group of the receiver's, or a later epoch or counter.
  bool newer_than_delivered(const SentFrame& f) {
    if (deliveries_.empty()) return true;
    const Delivery& last = deliveries_.back();
    if (last.generation != peer(RECEIVER).session.group_generation) return true;
    const SentFrame& p = sent_[last.serial];
    return std::pair{f.epoch, f.counter} > std::pair{p.epoch, p.counter};
  }

  // ---- what the receiver delivers ----
  void take_videos() {
    for (auto& e : peer(RECEIVER).take_events()) {
      const auto* video = std::get_if<EngineEvent::Video>(&e.value);
      if (!video) continue;
      EXPECT_EQ(video->user, SENDER_USER);
      EXPECT_EQ(video->source, CAMERA);
      delivered(video->frame);
      if (failed_) return;
    }
  }

  void delivered(const media::EncodedVideoFrame& frame) {
    const std::uint32_t serial = frame.timestamp;
    ASSERT_LT(serial, sent_.size());
    SentFrame& f = sent_[serial];
    const std::uint64_t generation = peer(RECEIVER).session.group_generation;
    note("the receiver delivers " + describe(f) + " in its group generation " +
         std::to_string(generation));
    EXPECT_EQ(f.outcome, Outcome::Sent);
    EXPECT_EQ(frame.keyframe, f.keyframe);
    EXPECT_EQ(frame.data, Bytes(frame.data.size(), static_cast<std::uint8_t>(serial)));
    if (f.delivered) return fail("delivered twice: " + describe(f));
    if (!deliveries_.empty() && serial < deliveries_.back().serial) {
      return fail(describe(f) + " delivered after the newer " +
                  describe(sent_[deliveries_.back().serial]));
    }
    if (f.keyframe) {
      count("keyframe delivered");
    } else if (deliveries_.empty()) {
      return fail("a delta frame delivered first: " + describe(f));
    } else {
      const Delivery& before = deliveries_.back();
      const SentFrame& p = sent_[before.serial];
      if (p.run == f.run && p.index + 1 == f.index) {
        count("delta frame delivered on its predecessor");
      } else if (p.run < f.run && p.id + 1 == f.id && p.group == f.group && f.epoch > p.epoch &&
                 f.counter == 0 && before.generation == generation) {
        // The receiver would have seen the new run in any of its frames it opened.
        for (std::uint32_t s = before.serial + 1; s < serial; ++s) {
          const SentFrame& g = sent_[s];
          if (g.run == f.run && g.opened_whole && *g.complete_at > before.arrival) {
            return fail(describe(f) + " taken after " + describe(p) + ", though " +
                        describe(g) + " of its run was opened before it");
          }
        }
        count("excused: a newer run's delta taken for the next frame");
        excused_.push_back({serial, before.serial, arrivals_});
      } else {
        return fail("a delta frame delivered on a frame it was not predicted from: " +
                    describe(f) + " right after " + describe(p) + " (group generation " +
                    std::to_string(before.generation) + ")");
      }
    }
    f.delivered = true;
    deliveries_.push_back({serial, generation, arrivals_});
  }

  std::string describe(const SentFrame& f) const {
    return "run " + std::to_string(f.run) + " (" + runs_[f.run].origin + ") frame " +
           std::to_string(f.index) + " [id " + std::to_string(f.id) +
           (f.keyframe ? ", keyframe" : ", delta") + ", group " + std::to_string(f.group) +
           ", epoch " + std::to_string(f.epoch) + ", counter " + std::to_string(f.counter) +
           ", " + outcome_name(f.outcome) + "]";
  }

  // What became of the newer run's frames before each excused delta frame.
  void tell_excused() {
    for (const Excused& e : excused_) {
      const SentFrame& f = sent_[e.serial];
      const SentFrame& p = sent_[e.before];
      count(std::string("excused after: ") + runs_[f.run].origin);
      count("excused " + std::to_string(f.epoch - p.epoch) + " epochs later");
      for (std::uint32_t s = 0; s < e.serial; ++s) {
        const SentFrame& g = sent_[s];
        if (g.run != f.run || (g.outcome != Outcome::Sent && g.outcome != Outcome::Flushed)) {
          continue;
        }
        std::string fate;
        if (g.outcome == Outcome::Flushed) {
          fate = "lost in a flush";
        } else if (!g.complete_at) {
          fate = "lost on the relay";
        } else if (*g.complete_at > e.arrival) {
          fate = "complete only after it";
        } else {
          fate = "complete before it, not opened";
        }
        count(std::string("excused: its run's ") + (g.keyframe ? "keyframe " : "delta frame ") +
              fate);
      }
    }
  }

  // ---- two orders set up on purpose within the random ones ----
  // What becomes of a new run's frames before the one with the id after the old run's last.
  // DeltasOpen: only the keyframe is lost; the delta frames after it arrive at once and
  // open, and show the receiver that a new run started.
  enum class Hidden { Lost, KeyframeFlushed, Late, Unopened, Mixed, DeltasOpen };
  // What happens to the group while the new run is hidden.
  enum class Change { None, ThirdMember, FoundedAgain };

  struct Plan {
    enum Kind { None, CatchUp, NewRunBehind } kind = None;
    int run = 0;
    std::uint32_t target = 0;  // the old run's frame count: the new run's frame F
    int committer = 0;
    Hidden hidden = Hidden::Lost;
    Change change = Change::None;
    std::uint32_t change_at = 0;  // before the new run's frame with this index
    int epochs = 1;               // the third member's joins and leaves in the change
    std::uint64_t old_epoch = 0;  // of the old run's last frame the receiver delivered
  };

  // The sender is removed, its camera starts over and, without a group, gives exactly as
  // many frames as the old run did; then it is added back and goes on with a delta frame.
  // That frame would follow the old run's last: it must not go out.
  void start_catch_up() {
    if (!sending() || camera().frame_id == 0 || camera().frame_id > 40) return;
    if (committers_in(members_[SENDER].group, {SENDER}).empty()) return;
    const auto committers = committers_in(members_[SENDER].group, {RECEIVER, THIRD});
    if (committers.empty()) return;
    plan_ = {Plan::CatchUp, 0, camera().frame_id, pick(committers)};
    note("the sender is removed, and its camera starts over to catch up with " +
         std::to_string(plan_.target) + " frames");
    remove(plan_.committer, SENDER_USER);
    take_in_all(SENDER);
    count("sender removed");
    restart_camera();
    plan_.run = current_run();
    if (chance(0.5)) deaf_ = INT_MAX;  // only delta frames until it is back
  }

  void catch_up_step() {
    if (camera().frame_id != plan_.target) return;
    plan_.kind = Plan::None;
    deaf_ = 0;
    auto committers = committers_in(members_[plan_.committer].group, {plan_.committer});
    if (committers.empty()) committers = committers_in(current_, {RECEIVER, THIRD});
    if (committers.empty()) return;
    publish(SENDER);
    admit(pick(committers), SENDER);
    force_delta_ = true;
    const auto serial = static_cast<std::uint32_t>(sent_.size());
    give_frame();
    EXPECT_EQ(sent_.at(serial).outcome, Outcome::NoKeyframeYet) << describe(sent_[serial]);
    count("a removed sender's new run caught up with the old one");
  }

  // The camera starts over (or a new engine takes the member's place) and its frames up to
  // the old run's last id are hidden from the receiver; the group changes somewhere in
  // between, or not at all; then comes a delta frame F. Only where the change came right
  // before F, in the same group, is F its sender's first frame of a later epoch.
  void start_new_run_behind() {
    if (!sending() || deliveries_.empty()) return;
    const SentFrame& p = sent_[deliveries_.back().serial];
    const std::uint32_t old_frames = camera().frame_id;
    if (p.run != current_run() || p.index + 1 != old_frames || old_frames > 40) return;
    const int group = members_[SENDER].group;
    if (group == 0 || members_[RECEIVER].group != group) return;
    if (committers_in(group, {SENDER, RECEIVER}).size() != 2) return;

    Plan plan;
    plan.kind = Plan::NewRunBehind;
    plan.target = old_frames;
    plan.hidden = static_cast<Hidden>(uniform(0, 5));
    // Each kind of change, right before F or earlier, in turn; a new engine every other time.
    static constexpr std::pair<Change, bool> turns[] = {
        {Change::ThirdMember, true},  {Change::None, true},          {Change::ThirdMember, false},
        {Change::FoundedAgain, true}, {Change::ThirdMember, true},   {Change::None, false},
        {Change::FoundedAgain, false}};
    const auto [change, right_before] = turns[plans_ % std::size(turns)];
    const bool by_new_engine = plans_++ % 2 == 0;
    plan.change = change;
    plan.change_at =
        right_before ? old_frames : static_cast<std::uint32_t>(uniform(0, old_frames));
    plan.epochs = plan.change == Change::FoundedAgain ? uniform(0, 3) : uniform(1, 3);
    plan.old_epoch = p.epoch;
    if (plan.hidden == Hidden::KeyframeFlushed && old_frames < 2) plan.hidden = Hidden::Lost;
    if (plan.hidden == Hidden::Unopened && plan.change == Change::FoundedAgain) {
      plan.hidden = Hidden::Lost;
    }
    if (plan.hidden == Hidden::DeltasOpen) {
      // Only what was opened can tell F from the next frame of the old run.
      plan.change = Change::ThirdMember;
      plan.change_at = old_frames;
    }
    plan_ = plan;
    note("a new run behind the old one of " + std::to_string(old_frames) + " frames: hidden " +
         std::to_string(static_cast<int>(plan.hidden)) + ", change " +
         std::to_string(static_cast<int>(plan.change)) + " before frame " +
         std::to_string(plan.change_at));
    if (by_new_engine) {
      new_engine();
      publish(SENDER);
      admit(RECEIVER, SENDER);
    } else {
      restart_camera();
    }
    plan_.run = current_run();
    if (plan.hidden == Hidden::Unopened) {
      // The new run goes out in an epoch the receiver has not taken in yet.
      hold_receiver_ = true;
      toggle_third(true);
      take_in_all(SENDER);
    }
    plan_flush_pending_ = plan.hidden == Hidden::KeyframeFlushed;
  }

  void hide(const std::vector<Bytes>& packets, const SentFrame& f) {
    static constexpr Hidden each[] = {Hidden::Lost, Hidden::Late, Hidden::Unopened};
    // Mixed: a frame may also arrive in time and open, and the new run goes on from it.
    Hidden hidden = plan_.hidden == Hidden::Mixed ? each[rng_() % 3] : plan_.hidden;
    if (hidden == Hidden::DeltasOpen && !f.keyframe) hidden = Hidden::Unopened;
    switch (hidden) {
      case Hidden::Late:
        // Behind F, which comes target - index steps later.
        for (const Bytes& p : packets) {
          schedule(p, static_cast<int>(plan_.target - f.index) + uniform(1, 3));
        }
        break;
      case Hidden::Unopened:  // opened where the receiver is not held back
        for (const Bytes& p : packets) schedule(p, 0);
        break;
      default:
        for (std::size_t i = 0; i < packets.size(); ++i) count("relay lost a packet");
        break;
    }
  }

  void change_group() {
    if (plan_.change == Change::FoundedAgain) {
      const int founder = uniform(0, 2);
      found(founder);
      for (const int who : {RECEIVER, SENDER}) {
        if (who == founder) continue;
        publish(who);
        admit(founder, who);
      }
      // Past the old run's epoch, so that only the group tells F from the next frame.
      const int behind =
          static_cast<int>(plan_.old_epoch + 1) - static_cast<int>(epoch(SENDER));
      if (behind > 0 && behind <= 12 && chance(0.7)) plan_.epochs = behind;
    }
    for (int i = 0; i < plan_.epochs; ++i) {
      toggle_third(hold_receiver_);
      take_in_all(SENDER);
      if (!hold_receiver_) take_in_all(RECEIVER);
    }
  }

  void new_run_behind_step() {
    const std::uint32_t index = runs_[plan_.run].given;
    if (plan_.change != Change::None && index >= plan_.change_at) {
      change_group();
      plan_.change = Change::None;
    }
    if (index < plan_.target) return;
    hold_receiver_ = false;
    take_in_all(RECEIVER);
    force_delta_ = true;
    const auto serial = static_cast<std::uint32_t>(sent_.size());
    give_frame();
    deliver_due();
    plan_.kind = Plan::None;
    count(sent_[serial].delivered ? "a new run behind the old: F taken"
                                  : "a new run behind the old: F refused");
    const bool run_opened =
        std::any_of(sent_.begin(), sent_.begin() + serial,
                    [&](const SentFrame& g) { return g.run == plan_.run && g.opened_whole; });
    if (run_opened && !sent_[serial].delivered) {
      count("a new run behind the old: F refused after frames of its run opened");
    }
  }

  // ---- the call ----
  void start() {
    for (const int who : {RECEIVER, SENDER, THIRD}) {
      members_[who].peer = make_peer_(static_cast<std::uint32_t>(who));
      peer(who).session.mls.reset();
    }
    now_ = Clock::now();
    set_camera(true);
    new_run("first");
    const int founder = chance(0.5) ? SENDER : RECEIVER;
    const int joiner = founder == SENDER ? RECEIVER : SENDER;
    found(founder);
    publish(joiner);
    admit(founder, joiner);
    if (chance(0.5)) {
      publish(THIRD);
      admit(founder, THIRD);
    }
    take_in_everything();
  }

  void random_actions() {
    if (!camera_on_ && step_ >= camera_on_at_) {
      set_camera(true);
      new_run("camera on again");
      count("camera on again");
    } else if (camera_on_ && chance(0.035)) {
      restart_camera();
    } else if (camera_on_ && chance(0.008)) {
      set_camera(false);
      camera_on_at_ = step_ + uniform(3, 20);
      note("camera off");
    }

    if (chance(0.025)) {
      // The receiver or the third member removes the sender. It takes that in later, or at
      // once and is added back before its camera gives another frame.
      const auto committers = committers_in(members_[SENDER].group, {RECEIVER, THIRD});
      if (!committers.empty()) {
        const int committer = pick(committers);
        remove(committer, SENDER_USER);
        count("sender removed");
        if (chance(0.35)) {
          take_in_all(SENDER);
          if (members_[SENDER].group == 0) {
            publish(SENDER);
            admit(committer, SENDER);
            count("sender added back with nothing given meanwhile");
          }
        }
      }
    }
    for (const int who : {RECEIVER, SENDER}) {
      if (members_[who].group != current_ && chance(0.12)) join_step(who);
    }
    if (members_[THIRD].group != current_ && chance(0.04)) join_step(THIRD);
    if (chance(0.03)) {
      const auto committers = committers_in(members_[THIRD].group, {RECEIVER, SENDER});
      if (!committers.empty()) {
        remove(pick(committers), user(THIRD));
        count("third member left");
      }
    }
    if (chance(0.008)) found(uniform(0, 2));
    if (chance(0.006)) new_engine();
    if (chance(0.008)) relink(chance(0.7) ? SENDER : RECEIVER);
    if (chance(0.015)) {
      outage_until_ = step_ + uniform(1, 10);
      count("relay outage");
    }
    if (chance(0.03)) replay();
    if (chance(0.012)) {
      start_catch_up();
    } else if (chance(0.05)) {
      start_new_run_behind();
    }
  }

  void receiver_tick() {
    for (const Bytes& datagram : prepare_video_tick(peer(RECEIVER).session, now_)) {
      if (datagram != video_fixture::CAMERA_REQUEST) continue;
      count("keyframe requested by the receiver");
      if (!clean_ && plan_.kind == Plan::None && chance(0.3)) {
        count("keyframe request lost");
        continue;
      }
      receive_keyframe_request(peer(SENDER).session,
                               media::RequestKeyframe{.participant = 1001, .stream = 2});
      ++expected_asks_;  // passed on; the engine's own interval does not change
    }
  }

  void step(bool random) {
    ++step_;
    now_ += 40ms;
    given_this_step_ = false;
    take_in_due();
    if (random && plan_.kind == Plan::None) random_actions();
    take_in_due();
    if (plan_.kind == Plan::CatchUp && sending()) {
      catch_up_step();
    } else if (plan_.kind == Plan::NewRunBehind && sending() && current_run() == plan_.run) {
      new_run_behind_step();
    }
    if (!given_this_step_) give_frame();
    deliver_due();
    receiver_tick();
  }

  // Everyone into the receiver's group with the camera on; from here the call is clean.
  void converge() {
    note("the call turns clean");
    clean_ = true;
    plan_ = {};
    plan_flush_pending_ = false;
    hold_receiver_ = false;
    deaf_ = 0;
    bad_codec_frames_ = 0;
    outage_until_ = 0;
    take_in_everything();
    if (!camera_on_) {
      set_camera(true);
      new_run("camera on again");
    }
    while (members_[RECEIVER].group == 0) join_step(RECEIVER);
    take_in_everything();
    for (const int who : {SENDER, THIRD}) {
      if (members_[who].group == members_[RECEIVER].group) continue;
      if (!members_[who].key_package) publish(who);
      admit(RECEIVER, who);
      take_in_everything();
    }
    EXPECT_EQ(epoch(SENDER), epoch(RECEIVER));
  }

  // Within 2 s of the call turning clean the stream delivers again, and from there every
  // frame given is delivered, in order. A fragment of an older run that came late can wait
  // in the receiver until the new run reaches its id and spoil that frame: then the stream
  // must be back from a keyframe within 600 ms.
  void expect_recovered(int clean_from, std::size_t clean_serial) {
    std::size_t first = clean_serial;
    while (first < sent_.size() && !sent_[first].delivered) ++first;
    if (first == sent_.size()) return fail("nothing delivered once the call was clean");
    const auto took = (sent_[first].step - clean_from) * 40ms;
    EXPECT_LE(took, 2s) << "seed " << seed_ << ": back only with " << describe(sent_[first])
                        << "\n" << recent_log();
    tally_.slowest_recovery = std::max<Clock::duration>(tally_.slowest_recovery, took);
    std::optional<int> gap_from;
    for (std::size_t s = first; s < sent_.size(); ++s) {
      if (!sent_[s].delivered) {
        if (!gap_from) gap_from = sent_[s].step;
        continue;
      }
      if (!gap_from) continue;
      count("clean call broke again and came back");
      EXPECT_TRUE(sent_[s].keyframe);
      EXPECT_LE((sent_[s].step - *gap_from) * 40ms, 600ms)
          << "seed " << seed_ << ": back only with " << describe(sent_[s]) << "\n"
          << recent_log();
      gap_from.reset();
    }
    if (gap_from) {
      EXPECT_LE((step_ - *gap_from) * 40ms, 600ms) << "seed " << seed_ << ": not back at the end";
    }
    count("seeds recovered");
  }

  std::uint32_t seed_;
  asio::io_context socket_io_;  // for the sockets of links made again; outlives the members
  DatagramChannel datagrams_ = make_datagram_channel(nullptr);
  std::mt19937 rng_;
  PeerFactory make_peer_;
  Tally& tally_;
  std::vector<std::string> log_;
  bool failed_ = false;

  Member members_[3];
  int groups_ = 0;
  int current_ = 0;  // the group founded last, where members join
  bool hold_receiver_ = false;  // the receiver takes no commit in for now

  int step_ = 0;
  Clock::time_point now_;
  bool clean_ = false;

  bool camera_on_ = false;
  int camera_on_at_ = 0;
  bool given_this_step_ = false;
  bool asked_ = false;
  int expected_asks_ = 0;             // the engine's asks the application has not seen yet
  Clock::time_point ask_low_;         // when the engine last asked on its own, at the
  Clock::time_point ask_high_;        // earliest and the latest
  int bad_codec_frames_ = 0;          // the run's next frames carry a codec name too long
  int deaf_ = 0;  // frames for which the application ignores keyframe requests
  bool force_delta_ = false;
  bool too_large_due_ = false;
  bool too_large_given_ = false;
  Plan plan_;
  int plans_ = 0;
  bool plan_flush_pending_ = false;

  std::vector<Run> runs_;
  std::vector<SentFrame> sent_;  // by serial

  std::vector<InFlight> in_flight_;
  std::uint64_t next_order_ = 0;
  std::deque<std::vector<Bytes>> history_;
  int outage_until_ = 0;
  std::uint64_t arrivals_ = 0;
  std::uint32_t last_arrived_ = UINT32_MAX;  // the frame of the last fragment that arrived
  std::uint64_t run_from_ = 0;  // the arrival from which only that frame's fragments came
  std::map<int, std::uint64_t> arrived_epoch_;  // by group: the newest epoch that arrived

  std::vector<Delivery> deliveries_;
  std::vector<Excused> excused_;
};

class CallOrders : public video_fixture::VideoPathTest {};

// Every delivered delta frame sits on the frame it was predicted from, or is the one order
// the rules cannot see; each kind of order below comes up in some seed; every call recovers.
TEST_F(CallOrders, DeltaFramesDecodeOnlyOnTheirPredecessor) {
  Tally tally;
  for (std::uint32_t seed = 1; seed <= SEEDS; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    OrdersCall call(seed, [this](std::uint32_t leaf) { return make_peer(leaf); }, tally);
    call.run();
  }
  for (const auto& [what, times] : tally.counts) RecordProperty(what, times);
  RecordProperty("slowest recovery (ms)",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      tally.slowest_recovery)
                                      .count()));

  for (const char* what : {
           "camera restarted",
           "restart begins with delta frames",
           "restart begins with a keyframe",
           "camera on again",
           "dropped: no keyframe of its run yet",
           "dropped: no group",
           "dropped: codec name too long",
           "dropped: encryption fails",
           "dropped: too large",
           "dropped: lost in a flush",
           "dropped: the keyframe a run waits for, too large",
           "dropped: a queued keyframe flushed by the next frame",
           "dropped: a keyframe that overflowed the queue",
           "a run's first frames dropped for the codec name",
           "camera ran while its member waited for a Welcome",
           "camera ran while its member was out of any group",
           "entering a group asked for the run's keyframe",
           "entering a group with the run's keyframe queued asked nothing",
           "relay link of the sender lost and made again",
           "relay link of the receiver lost and made again",
           "keyframe opened whole and delivered",
           "keyframe behind the stream opened whole and delivered",
           "sender removed",
           "sender added back",
           "sender added back with nothing given meanwhile",
           "a removed sender's new run caught up with the old one",
           "third member joined",
           "third member left",
           "receiver took a commit in before the sender",
           "receiver took a commit in after the sender",
           "receiver took a commit in after frames of its epoch arrived",
           "group founded by Ready",
           "group founded by CreateGroup",
           "group founded by the receiver",
           "group founded by the sender",
           "group founded by the third member",
           "frames sent between a Ready and its Welcome",
           "new engine of the sender's member",
           "relay lost a packet",
           "relay delayed a packet",
           "relay duplicated a packet",
           "relay reordered packets",
           "relay replayed an old frame",
           "keyframe request lost",
           "a new run behind the old: F refused",
           "a new run behind the old: F refused after frames of its run opened",
       }) {
    EXPECT_GT(tally.counts[what], 0) << what << " never came up";
  }
  EXPECT_EQ(tally.counts["seeds recovered"], SEEDS);
}

}  // namespace
}  // namespace zandrel::engine
