/*
 * Checks the Opus decoder wrapper. decode turns a packet into 960 float samples, decode_fec
 * rebuilds a lost frame from the next packet, and conceal makes up a frame with no packet at all.
 * The decoder keeps state across calls, so each test feeds the packets of one tone in order before
 * checking the output's frequency or its error.
 */
#include "media/opus_decoder.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/opus_test_encoder.h"

namespace zandrel::media {
namespace {

// Samples per frame; a 1920-sample packet is 40 ms, so 960 is the 20 ms frame.
constexpr std::size_t kFrame = 960;

using test::power_at;
using test::tone;

// Encodes `frames` consecutive 960-sample frames of one tone with a single encoder, passing each
// frame's starting sample index i * 960.
std::vector<std::vector<std::uint8_t>> encode_tone(double hz, int frames) {
  test::TestOpusEncoder encoder;
  std::vector<std::vector<std::uint8_t>> packets;
  for (int i = 0; i < frames; ++i) {
    packets.push_back(encoder.encode(tone(hz, 960, static_cast<std::size_t>(i) * 960)));
  }
  return packets;
}

TEST(OpusDecoder, DecodesATonePacketIntoOneFrameAtThatFrequency) {
  auto decoder = new_opus_decoder();
  ASSERT_TRUE(decoder.has_value());
  const auto packets = encode_tone(440, 10);
  std::vector<float> pcm(kFrame);
  for (const auto& packet : packets) {
    auto n = decoder->decode(packet, pcm);
    ASSERT_TRUE(n.has_value()) << n.error().display();
    // Each call reports 960 samples, and pcm keeps only the last frame, which the check below
    // examines.
    EXPECT_EQ(*n, 960u);
  }
  // The last frame is well past the codec's start-up: the tone dominates.
  EXPECT_GT(power_at(pcm, 440), 20 * power_at(pcm, 1000));
}

TEST(OpusDecoder, RejectsDamagedAndOversizedPackets) {
  auto decoder = new_opus_decoder();
  ASSERT_TRUE(decoder.has_value());
  std::vector<float> pcm(kFrame);

  // Code 3 packet announcing zero frames: invalid.
  const std::vector<std::uint8_t> garbage = {0x03, 0x00};
  auto damaged = decoder->decode(garbage, pcm);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().code(), OPUS_INVALID_PACKET);
  EXPECT_EQ(MediaError(damaged.error()).kind(), MediaError::Kind::Codec);

  // 40 ms of audio does not fit a 20 ms frame.
  test::TestOpusEncoder encoder;
  // One 1920-sample packet holds twice what pcm can take.
  const auto long_packet = encoder.encode(tone(440, 1920));
  auto too_long = decoder->decode(long_packet, pcm);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().code(), OPUS_BUFFER_TOO_SMALL);

  // The decoder still works afterwards.
  const auto packets = encode_tone(440, 1);
  EXPECT_TRUE(decoder->decode(packets[0], pcm).has_value());
}

TEST(OpusDecoder, RebuildsALostFrameFromTheNextPacketsFecData) {
  const auto packets = encode_tone(300, 12);
  // In the first byte, a clear top bit keeps the configuration among the SILK and hybrid modes,
  // which carry FEC data. Clear low two bits mean one frame per packet.
  ASSERT_EQ(packets[8][0] & 0x83, 0) << "expected a single-frame SILK or hybrid packet";

  auto decoder = new_opus_decoder();
  ASSERT_TRUE(decoder.has_value());
  std::vector<float> pcm(kFrame);
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(decoder->decode(packets[i], pcm).has_value());
  // Packet 7 is lost; packet 8 carries it again at a lower rate.
  auto rebuilt = decoder->decode_fec(packets[8], pcm);
  ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().display();
  EXPECT_EQ(*rebuilt, 960u);
  EXPECT_GT(power_at(pcm, 300), 20 * power_at(pcm, 1000));
  // After the FEC rebuild of frame 7, packet 8 is still decoded normally for its own frame.
  EXPECT_TRUE(decoder->decode(packets[8], pcm).has_value());

  // FEC is closer to the frame that was really sent than plain concealment.
  auto reference = new_opus_decoder();
  auto concealing = new_opus_decoder();
  ASSERT_TRUE(reference.has_value() && concealing.has_value());
  std::vector<float> sent(kFrame), guessed(kFrame);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(reference->decode(packets[i], sent).has_value());
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(concealing->decode(packets[i], guessed).has_value());
  ASSERT_TRUE(concealing->conceal(guessed).has_value());
  auto fec_decoder = new_opus_decoder();
  ASSERT_TRUE(fec_decoder.has_value());
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(fec_decoder->decode(packets[i], pcm).has_value());
  ASSERT_TRUE(fec_decoder->decode_fec(packets[8], pcm).has_value());
  double fec_error = 0, plc_error = 0;
  for (std::size_t i = 0; i < kFrame; ++i) {
    fec_error += (pcm[i] - sent[i]) * (pcm[i] - sent[i]);
    plc_error += (guessed[i] - sent[i]) * (guessed[i] - sent[i]);
  }
  // The summed squared error of FEC against the real frame must be under a tenth of concealment's.
  EXPECT_LT(fec_error * 10, plc_error);
}

TEST(OpusDecoder, ConcealsAMissingFrame) {
  const auto packets = encode_tone(300, 5);
  auto decoder = new_opus_decoder();
  ASSERT_TRUE(decoder.has_value());
  std::vector<float> pcm(kFrame);
  for (const auto& packet : packets) ASSERT_TRUE(decoder->decode(packet, pcm).has_value());
  // No packet is given; the decoder extends the audio from its state after five tone frames.
  auto concealed = decoder->conceal(pcm);
  ASSERT_TRUE(concealed.has_value());
  EXPECT_EQ(*concealed, 960u);
  EXPECT_GT(test::energy(pcm), 0.0);  // continues the tone rather than going silent
}

}  // namespace
}  // namespace zandrel::media
