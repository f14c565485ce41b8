// A camera stream across the life of the channel's MLS group: epoch changes that the
// receiver takes in before, with or after the sender, the group founded again while the
// relay link stays up, whatever epochs and counters the old group had reached, and a
// Welcome that comes without a join.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "camera_call_fixture.h"
#include "group_events_fixture.h"

namespace zandrel::engine {
namespace {

using video_fixture::Bytes;
using video_fixture::CameraCall;
using video_fixture::CHANNEL;
using video_fixture::Clock;
using video_fixture::commit_of;
using video_fixture::handle;
using video_fixture::Peer;
using video_fixture::ready;
using namespace std::chrono_literals;

// The sender and the receiver with real MLS groups driven by the gateway's voice events,
// and a third member without video whose joins and leaves change the epoch.
class GroupCall : public CameraCall {
 protected:
  void SetUp() override {
    CameraCall::SetUp();
    third = make_peer(2);
    for (Peer* peer : {sender.get(), receiver.get(), third.get()}) peer->session.mls.reset();
  }

  static void found(Peer& founder, bool by_ready) {
    if (by_ready) {
      handle(founder, ready(founder, true));
    } else {
      handle(founder, VoiceEvent::CreateGroup{CHANNEL});
    }
  }

  // The newcomer gets a Ready without create_group: it publishes a key package, returned
  // here, and waits for a Welcome.
  static Bytes publish(Peer& newcomer) {
    const auto published = handle(newcomer, ready(newcomer, false));
    return std::get<GatewayMessage::VoiceKeyPackage>(published.at(0).value).key_package;
  }

  // `committer` adds the newcomer's key package and the newcomer joins from the Welcome,
  // which stays in `last_welcome`. Returns the Commit for the other members.
  Bytes admit(Peer& committer, Peer& newcomer, const Bytes& key_package) {
    const auto committed =
        handle(committer, VoiceEvent::AddMember{CHANNEL, newcomer.session.user, key_package});
    last_welcome = commit_of(committed).welcome->welcome;
    handle(newcomer, VoiceEvent::Welcome{CHANNEL, last_welcome});
    return commit_of(committed).commit;
  }

  Bytes add(Peer& committer, Peer& newcomer) {
    return admit(committer, newcomer, publish(newcomer));
  }

  static Bytes remove(Peer& committer, const Peer& leaving) {
    return commit_of(handle(committer, VoiceEvent::RemoveMember{CHANNEL, leaving.session.user}))
        .commit;
  }

  static void take_in(Peer& member, const Peer& committer, const Bytes& commit) {
    handle(member, VoiceEvent::Commit{CHANNEL, committer.session.user, commit});
  }

  std::uint64_t epoch(const Peer& peer) const { return peer.session.mls->current_keys->epoch; }

  // Every frame sent so far, up to `next_fill`, was delivered in order and no keyframe was
  // asked for.
  void expect_every_frame_delivered_unasked(std::uint8_t next_fill) const {
    std::vector<std::uint8_t> expected(next_fill);
    std::iota(expected.begin(), expected.end(), std::uint8_t{0});
    EXPECT_EQ(fills_since(now - 1h), expected);
    EXPECT_TRUE(requests.empty());
  }

  // The stream went on from a keyframe after `since`: the first frame delivered after it is
  // a keyframe at most 600 ms later (a request at most 500 ms after the one before,
  // answered by the next frame), and every frame after it up to the last one sent follows.
  void expect_back_from_a_keyframe(Clock::time_point since, std::uint8_t next_fill) const {
    const auto after = fills_since(since);
    ASSERT_FALSE(after.empty()) << "nothing delivered";
    const auto first = std::find_if(delivered.begin(), delivered.end(),
                                    [&](const auto& d) { return d.at > since; });
    EXPECT_TRUE(first->keyframe) << int{first->fill};
    EXPECT_LE(first->at - since, 600ms);
    for (std::size_t i = 1; i < after.size(); ++i) EXPECT_EQ(after[i], after[i - 1] + 1);
    EXPECT_EQ(after.back(), next_fill - 1);
  }

  std::unique_ptr<Peer> third;
  Bytes last_welcome;
};

// The third member joins, leaves and joins again. The sender's first frame of each new
// epoch is its next frame: where the receiver took the commit in first, it is delivered
// like any other; where it came before the commit, it cannot open, and the stream goes on
// from the keyframe it asks for.
TEST_F(GroupCall, StreamCrossesEpochChanges) {
  enum class Order { SenderCommitsReceiverFollows, ReceiverCommitsFirst, FrameBeforeCommit };
  for (const Order order : {Order::SenderCommitsReceiverFollows, Order::ReceiverCommitsFirst,
                            Order::FrameBeforeCommit}) {
    SCOPED_TRACE(static_cast<int>(order));
    start_over();
    found(*sender, false);
    add(*sender, *receiver);
    std::uint8_t fill = 0;
    for (; fill < 5; ++fill) step(fill, fill == 0);

    std::vector<std::uint8_t> expected{0, 1, 2, 3, 4};
    std::size_t expected_requests = 0;
    for (const int change : {0, 1, 2}) {
      const bool receiver_commits = order == Order::ReceiverCommitsFirst;
      Peer& committer = receiver_commits ? *receiver : *sender;
      Peer& other = receiver_commits ? *sender : *receiver;
      const Bytes commit = change == 1 ? remove(committer, *third) : add(committer, *third);
      const std::uint64_t new_epoch = epoch(committer);
      switch (order) {
        case Order::SenderCommitsReceiverFollows:
          take_in(other, committer, commit);
          break;
        case Order::ReceiverCommitsFirst:
          // The sender's frames of the old epoch still open under the receiver's previous keys.
          step(fill, false);
          expected.push_back(fill++);
          take_in(other, committer, commit);
          break;
        case Order::FrameBeforeCommit:
          step(fill++, false);  // its epoch is not known yet: lost, and a keyframe asked for
          ++expected_requests;
          take_in(other, committer, commit);
          break;
      }
      ASSERT_EQ(epoch(*receiver), new_epoch);
      ASSERT_EQ(epoch(*sender), new_epoch);
      // Longer than keyframe requests are apart.
      for (const std::uint8_t end = fill + 15; fill < end; ++fill) {
        step(fill);
        expected.push_back(fill);
      }
    }
    std::vector<std::uint8_t> fills;
    for (const auto& d : delivered) fills.push_back(d.fill);
    EXPECT_EQ(fills, expected);
    EXPECT_EQ(requests.size(), expected_requests);
  }
}

// A Welcome that finds no join pending, the member's own again or one meant for another,
// leaves the group as it is: the stream loses no frame and asks for no keyframe.
TEST_F(GroupCall, WelcomeWithoutAJoinChangesNothing) {
  found(*sender, false);
  add(*sender, *receiver);
  const Bytes own = last_welcome;
  take_in(*receiver, *sender, add(*sender, *third));
  const Bytes others = last_welcome;
  std::uint8_t fill = 0;
  for (; fill < 5; ++fill) step(fill, fill == 0);
  const auto generation = receiver->session.group_generation;
  const auto keys_epoch = epoch(*receiver);

  for (const Bytes* welcome : {&own, &others}) {
    handle(*receiver, VoiceEvent::Welcome{CHANNEL, *welcome});
    for (const std::uint8_t end = fill + 15; fill < end; ++fill) step(fill);
  }
  EXPECT_EQ(receiver->session.group_generation, generation);
  EXPECT_EQ(epoch(*receiver), keys_epoch);
  expect_every_frame_delivered_unasked(fill);
}

// The receiver removes the sender from the group and adds it back while the sender's
// camera runs. Frames the camera gave while the sender had no group were not sent but spent
// their ids, so the sender's first frame after the re-add, the first of a later epoch, is
// not taken for the next one: the stream asks for a keyframe and goes on from it. A camera
// that gave nothing meanwhile goes on with no request. A camera that started over while
// out, or the member's new engine that took the old one's place, gives as many frames as
// the old run sent before the Welcome and so reaches that run's next id; the Welcome asks
// the new run for a keyframe of its own, from which the stream goes on unasked.
TEST_F(GroupCall, SenderRemovedAndAddedBack) {
  enum class Out { GivesNothing, GivesFrames, RestartsAndCatchesUp, NewEngineCatchesUp };
  struct Case {
    Out out;
    int given_meanwhile;
    std::size_t requests;
  };
  constexpr int OLD_RUN = 5;
  for (const Case c : {Case{Out::GivesNothing, 0, 0}, Case{Out::GivesFrames, 10, 1},
                       Case{Out::RestartsAndCatchesUp, OLD_RUN, 0},
                       Case{Out::NewEngineCatchesUp, OLD_RUN, 0}}) {
    SCOPED_TRACE(static_cast<int>(c.out));
    start_over();
    found(*receiver, false);
    add(*receiver, *sender);
    std::uint8_t fill = 0;
    for (; fill < OLD_RUN; ++fill) step(fill, fill == 0);

    const Bytes removal = remove(*receiver, *sender);
    if (c.out == Out::NewEngineCatchesUp) {
      // Same user and participant id, a camera that is on from the start and no group yet.
      sender = make_peer(1);
      sender->session.mls.reset();
      sender->session.send_camera = true;
      sync_video_senders(sender->session);
    } else {
      take_in(*sender, *receiver, removal);
      ASSERT_FALSE(sender->session.mls) << "the sender took its removal in";
    }
    if (c.out == Out::RestartsAndCatchesUp) restart_camera();
    const std::uint8_t out_from = fill;
    for (const std::uint8_t end = fill + c.given_meanwhile; fill < end; ++fill) {
      step(fill, c.out == Out::RestartsAndCatchesUp && fill == out_from);
    }
    add(*receiver, *sender);
    const auto readded = now;
    for (const std::uint8_t end = fill + 20; fill < end; ++fill) step(fill);

    if (c.out == Out::GivesNothing) {
      expect_every_frame_delivered_unasked(fill);
      continue;
    }
    const auto after = std::find_if(delivered.begin(), delivered.end(),
                                    [&](const Delivered& d) { return d.at > readded; });
    ASSERT_NE(after, delivered.end()) << "nothing delivered since the re-add";
    EXPECT_TRUE(after->keyframe) << "a delta frame on frames never had";
    expect_back_from_a_keyframe(readded, fill);
    EXPECT_EQ(requests.size(), c.requests);
  }
}

// The camera starts over after an epoch change, and the receiver opens none of the new
// run's frames before the one whose id follows the old run's last: they are lost, or come
// before the commit that would open them. That frame is in a later epoch but not its
// sender's first there (its counter is above 0), so it is not taken for the next frame.
TEST_F(GroupCall, RestartAfterAnEpochChangeIsNotTakenForTheNextFrame) {
  enum class NewRun { Lost, BeforeTheCommit };
  for (const NewRun new_run : {NewRun::Lost, NewRun::BeforeTheCommit}) {
    SCOPED_TRACE(static_cast<int>(new_run));
    start_over();
    found(*sender, false);
    add(*sender, *receiver);
    std::uint8_t fill = 0;
    for (; fill < 10; ++fill) step(fill, fill == 0);

    const Bytes commit = add(*sender, *third);
    if (new_run == NewRun::Lost) take_in(*receiver, *sender, commit);
    restart_camera();
    const std::function<std::vector<Bytes>(std::vector<Bytes>)> lost = [](std::vector<Bytes>) {
      return std::vector<Bytes>{};
    };
    const std::uint8_t restarted = fill;
    for (const std::uint8_t end = fill + 10; fill < end; ++fill) {
      step(fill, fill == restarted, new_run == NewRun::Lost ? lost : nullptr);
    }
    if (new_run == NewRun::BeforeTheCommit) take_in(*receiver, *sender, commit);
    const auto caught_up = now;
    ASSERT_EQ(fills_since(now - 1h).size(), 10u);
    ASSERT_TRUE(requests.empty());

    for (const std::uint8_t end = fill + 20; fill < end; ++fill) step(fill);
    expect_back_from_a_keyframe(caught_up, fill);
    EXPECT_EQ(requests.size(), 1u);
  }
}

// A third member founds the group again and the others get their Readys. Until their
// Welcomes both are still in the old group, where the sender's frames go on opening: they
// are delivered with no request. Once both are in the new group, the stream goes on from a
// keyframe.
TEST_F(GroupCall, FramesBetweenReadyAndWelcomeGoOnInTheOldGroup) {
  found(*sender, false);
  add(*sender, *receiver);
  take_in(*receiver, *sender, add(*sender, *third));
  std::uint8_t fill = 0;
  for (; fill < 5; ++fill) step(fill, fill == 0);

  found(*third, false);
  const Bytes receiver_package = publish(*receiver);
  const Bytes sender_package = publish(*sender);
  for (const std::uint8_t end = fill + 15; fill < end; ++fill) step(fill);
  expect_every_frame_delivered_unasked(fill);

  admit(*third, *receiver, receiver_package);
  take_in(*receiver, *third, admit(*third, *sender, sender_package));
  const auto joined = now;
  for (const std::uint8_t end = fill + 20; fill < end; ++fill) step(fill);
  expect_back_from_a_keyframe(joined, fill);
}

// Where the old group ends against the epoch that the new one reaches once both are in it.
enum class OldGroup { SameEpochHigherCounters, HigherEpoch, LowerEpoch };
// How the receiver comes into the new group: it founds it, by either event, or the sender
// founds it and the receiver joins from a Welcome.
enum class Entry { CreateGroup, ReadyWithCreateGroup, Welcome };
// What the sender's camera does while the two are in different groups. A restart that
// catches up sends as many frames as the old group saw, so the sender's next frame after
// the join carries the id after the old run's last: only the group tells it apart.
enum class Meanwhile { Nothing, SendsFrames, RestartsAndSends, RestartsAndCatchesUp };

class GroupFoundedAgain : public GroupCall,
                          public ::testing::WithParamInterface<std::tuple<OldGroup, Entry, Meanwhile>> {};

// Frames of the new group come after every frame of the old one, whatever the epochs and
// counters the old group reached. What the sender encrypted while the two were in
// different groups is unknown, so once both are in the new group the stream asks for one
// keyframe and goes on from it, even when nothing was lost. Old frames replayed after the
// switch stay out.
TEST_P(GroupFoundedAgain, VideoGoesOnInTheNewGroup) {
  const auto [old_group, entry, meanwhile] = GetParam();

  // The old group: the sender founded it and added the receiver, then the third member,
  // who left again where the old group ends at a higher epoch than the new one reaches;
  // where it ends at a lower one, the third member joins only the new group.
  found(*sender, false);
  add(*sender, *receiver);
  if (old_group != OldGroup::LowerEpoch) take_in(*receiver, *sender, add(*sender, *third));
  if (old_group == OldGroup::HigherEpoch) take_in(*receiver, *sender, remove(*sender, *third));
  std::vector<Bytes> old_keyframe;
  const auto keep = [&](std::vector<Bytes> packets) {
    if (old_keyframe.empty()) old_keyframe = packets;
    return packets;
  };
  const int old_frames = old_group == OldGroup::SameEpochHigherCounters ? 100 : 10;
  std::uint8_t fill = 0;
  for (; fill < old_frames; ++fill) step(fill, fill == 0, keep);
  ASSERT_EQ(delivered.size(), static_cast<std::size_t>(old_frames));
  const std::uint64_t old_epoch = epoch(*receiver);

  Peer& founder = entry == Entry::Welcome ? *sender : *receiver;
  Peer& joiner = entry == Entry::Welcome ? *receiver : *sender;
  found(founder, entry == Entry::ReadyWithCreateGroup);
  const bool restarts =
      meanwhile == Meanwhile::RestartsAndSends || meanwhile == Meanwhile::RestartsAndCatchesUp;
  if (restarts) restart_camera();
  if (meanwhile != Meanwhile::Nothing) {
    const int count = meanwhile == Meanwhile::RestartsAndCatchesUp ? old_frames : 3;
    const std::uint8_t start = fill;
    for (; fill < start + count; ++fill) step(fill, restarts && fill == start);
  }
  add(founder, joiner);
  if (old_group != OldGroup::HigherEpoch) take_in(joiner, founder, add(founder, *third));
  switch (old_group) {
    case OldGroup::SameEpochHigherCounters:
      ASSERT_EQ(epoch(*receiver), old_epoch);
      break;
    case OldGroup::HigherEpoch:
      ASSERT_LT(epoch(*receiver), old_epoch);
      break;
    case OldGroup::LowerEpoch:
      ASSERT_GT(epoch(*receiver), old_epoch);
      break;
  }
  const auto joined = now;
  const std::size_t requests_before = requests.size();

  for (const std::uint8_t end = fill + 30; fill < end; ++fill) step(fill);
  expect_back_from_a_keyframe(joined, fill);
  EXPECT_EQ(requests.size() - requests_before, 1u);

  const auto last_completed = camera_stream().last_completed;
  const auto last_position = camera_stream().last_position;
  deliver(*receiver, old_keyframe, now);
  EXPECT_TRUE(video_fixture::videos(*receiver).empty());
  EXPECT_EQ(camera_stream().last_completed, last_completed);
  EXPECT_EQ(camera_stream().last_position, last_position);
  EXPECT_FALSE(camera_stream().broken);
}

std::string case_name(
    const ::testing::TestParamInfo<std::tuple<OldGroup, Entry, Meanwhile>>& info) {
  const auto [old_group, entry, meanwhile] = info.param;
  static const char* const olds[] = {"SameEpochHigherCounters", "HigherEpoch", "LowerEpoch"};
  static const char* const entries[] = {"CreateGroup", "ReadyWithCreateGroup", "Welcome"};
  static const char* const meanwhiles[] = {"Nothing", "SendsFrames", "RestartsAndSends",
                                           "RestartsAndCatchesUp"};
  return std::string(olds[static_cast<int>(old_group)]) + "_" + entries[static_cast<int>(entry)] +
         "_" + meanwhiles[static_cast<int>(meanwhile)];
}

INSTANTIATE_TEST_SUITE_P(
    , GroupFoundedAgain,
    ::testing::Combine(
        ::testing::Values(OldGroup::SameEpochHigherCounters, OldGroup::HigherEpoch,
                          OldGroup::LowerEpoch),
        ::testing::Values(Entry::CreateGroup, Entry::ReadyWithCreateGroup, Entry::Welcome),
        ::testing::Values(Meanwhile::Nothing, Meanwhile::SendsFrames, Meanwhile::RestartsAndSends,
                          Meanwhile::RestartsAndCatchesUp)),
    case_name);

}  // namespace
}  // namespace zandrel::engine
