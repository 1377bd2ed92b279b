// SPDX-License-Identifier: Apache-2.0
// Streams as they run: what is pushed stands in the file, with the tracks, the times and the counts that belong to it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "encoded_frame.h"
#include "fragment_ring.h"
#include "metadata_lib.h"
#include "observation.h"
#include "receiver.h"
#include "st0601_items.h"
#include "stream.h"
#include "stream_report.h"
#include "stream_settings.h"
#include "streams.h"
#include "ts_mux.h"
#include "ts_reader.h"
#include "video_feed.h"
#include "video_units.h"

namespace mdencoder::stream_run_test {
namespace {

using st0601::Builder;
using st0601::Bytes;
using testing::AllOf;
using testing::ElementsAre;
using testing::Ge;
using testing::HasSubstr;
using testing::Le;
using testing::Not;
using testing::Optional;

constexpr uint64_t kSecond = 1'000'000;
constexpr uint16_t kFirst = 0x101;  // PID

uint64_t WallUs() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

Bytes MessageOf(const std::string& text, std::optional<uint64_t> timeUs = {}, bool withChecksum = true) {
  Builder builder;
  if (timeUs) builder.AddWhole(2, static_cast<int64_t>(*timeUs));
  return builder.AddText(3, text).Finish(withChecksum);
}

class StreamRun : public testing::Test {
 protected:
  void SetUp() override {
    std::string name = testing::TempDir() + "stream_runXXXXXX";
    ASSERT_NE(mkdtemp(name.data()), nullptr);
    m_folder = name;
  }
  void TearDown() override { std::filesystem::remove_all(m_folder); }

  // A stream whose video is not there: for three seconds it waits for that, and then goes on without.
  StreamSettings Settings(const std::string& name = "flight") const {
    StreamSettings settings;
    settings.name = name;
    settings.kind = StreamSettings::Video::File;
    settings.video = m_folder + "/none.mp4";
    settings.width = 160;
    settings.height = 120;
    StreamOutput output;
    output.key = "url";
    output.text = m_folder + "/" + name + ".ts";
    settings.outputs = {output};
    return settings;
  }
  StreamSettings SceneSettings() const {
    StreamSettings settings = Settings();
    settings.kind = StreamSettings::Video::Scene;
    settings.video = "scene";
    settings.rate = 60;
    return settings;
  }
  Streams::Say Say() {
    return [this](bool isWarning, const std::string& line) {
      const std::lock_guard lock(m_mutex);
      m_lines.push_back((isWarning ? "! " : "") + line);
    };
  }
  // Returns the lines so far, without those about the video that is not there.
  std::vector<std::string> Lines() {
    const std::lock_guard lock(m_mutex);
    std::vector<std::string> lines;
    for (const std::string& line : m_lines) {
      if (line.find("none.mp4") == std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  template <typename Target>
  static void Push(Target& target, const std::string& source, const Bytes& message, uint8_t sequence = 0,
                   uint64_t arrivalUs = WallUs()) {
    Bytes buffer(MDATA_STREAM_HEADER_SIZE);
    buffer.insert(buffer.end(), message.begin(), message.end());
    Received received;
    received.name = source;
    received.timeUs = arrivalUs;
    received.sequence = sequence;
    received.buffer = buffer;
    target.Push(received);
  }

  std::string Text(const std::string& file) const {
    std::ifstream in(m_folder + "/" + file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  ts_reader::Reader Read(const std::string& name = "flight") const {
    const std::string text = Text(name + ".ts");
    ts_reader::Reader reader;
    reader.Read({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    reader.Finish();
    EXPECT_THAT(reader.faults, ElementsAre());
    return reader;
  }
  // Returns the messages of a track of cells, each behind the number of its cell.
  static std::vector<std::pair<uint8_t, Bytes>> Cells(const ts_reader::Reader& reader, uint16_t pid) {
    std::vector<std::pair<uint8_t, Bytes>> cells;
    for (const ts_reader::Pes& pes : reader.Of(pid)) {
      cells.emplace_back(pes.payload.at(1), Bytes(pes.payload.begin() + 5, pes.payload.end()));
    }
    return cells;
  }

  std::string m_folder;
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

// --- Messages ----------------------------------------------------------------------------------------

TEST_F(StreamRun, SourcesHaveTracksInTheirOrder) {
  Stream stream(Settings(), {"b", "a"}, Say());
  const StreamReport report = stream.Snapshot();
  EXPECT_EQ(report.name, "flight");
  EXPECT_EQ(report.video, m_folder + "/none.mp4");
  EXPECT_FALSE(report.hasVideo);
  EXPECT_NEAR(static_cast<double>(report.wallOffsetUs), 0, 3600e6) << "it is no time of day";
  ASSERT_EQ(report.tracks.size(), 2u);
  EXPECT_EQ(report.tracks[0].source, "a");
  EXPECT_EQ(report.tracks[0].pid, kFirst + 1);
  EXPECT_EQ(report.tracks[1].source, "b");
  EXPECT_EQ(report.tracks[1].pid, kFirst);
  ASSERT_EQ(report.outputs.size(), 1u);
  EXPECT_EQ(report.outputs[0].name, m_folder + "/flight.ts");
}

TEST_F(StreamRun, WhatIsPushedIsWrittenAtTheEndAtTheLatest) {
  Stream stream(Settings(), {"a", "b"}, Say());
  const Bytes first = MessageOf("first");
  const Bytes second = MessageOf("second");
  Push(stream, "a", first, 7);
  Push(stream, "b", second, 8);
  Push(stream, "a", second, 9);
  stream.Finish();
  const ts_reader::Reader reader = Read();
  EXPECT_THAT(Cells(reader, kFirst), ElementsAre(std::pair(7, first), std::pair(9, second)));
  EXPECT_THAT(Cells(reader, kFirst + 1), ElementsAre(std::pair(8, second)));
  EXPECT_EQ(reader.tracks.at(kFirst).type, 0x15);
  const StreamReport report = stream.Snapshot();
  EXPECT_EQ(report.messages, 3u);
  EXPECT_EQ(report.lost, 0u);
  EXPECT_EQ(report.tracks[0].messages, 2u);
  EXPECT_EQ(report.tracks[1].messages, 1u);
  EXPECT_EQ(report.outputs[0].bytes, Text("flight.ts").size());
  EXPECT_THAT(Lines(), ElementsAre());
}

TEST_F(StreamRun, NothingIsTakenAfterTheEnd) {
  Stream stream(Settings(), {"a"}, Say());
  Push(stream, "a", MessageOf("first"));
  stream.Finish();
  EXPECT_TRUE(stream.Ring()->IsClosed());
  Push(stream, "a", MessageOf("second"));
  Push(stream, "a", Bytes(Stream::kMostWaiting + 1));
  stream.Finish();
  EXPECT_EQ(stream.Snapshot().messages, 1u);
  EXPECT_EQ(stream.Snapshot().lost, 0u);
  EXPECT_EQ(Cells(Read(), kFirst).size(), 1u);
}

TEST_F(StreamRun, OnlyTheSourcesOfTheSettingsAreCarried) {
  StreamSettings settings = Settings();
  settings.sources = {"b"};
  Stream stream(settings, {"a", "b"}, Say());
  Push(stream, "a", MessageOf("first"));
  Push(stream, "b", MessageOf("second"));
  stream.Finish();
  const StreamReport report = stream.Snapshot();
  ASSERT_EQ(report.tracks.size(), 1u);
  EXPECT_EQ(report.tracks[0].source, "b");
  EXPECT_EQ(report.messages, 1u);
  EXPECT_EQ(report.lost, 0u);
  EXPECT_THAT(Cells(Read(), kFirst), ElementsAre(std::pair(0, MessageOf("second"))));
}

TEST_F(StreamRun, AMergedTrackIsNumberedAnew) {
  StreamSettings settings = Settings();
  settings.isMerged = true;
  Stream stream(settings, {"a", "b"}, Say());
  for (uint8_t i = 0; i < 3; ++i) Push(stream, i == 1 ? "b" : "a", MessageOf(std::to_string(i)), 77);
  stream.Finish();
  EXPECT_THAT(Cells(Read(), kFirst),
              ElementsAre(std::pair(0, MessageOf("0")), std::pair(1, MessageOf("1")), std::pair(2, MessageOf("2"))));
  const StreamReport report = stream.Snapshot();
  EXPECT_EQ(report.tracks[0].pid, report.tracks[1].pid);
  EXPECT_EQ(report.tracks[0].messages, 2u);
}

TEST_F(StreamRun, ASourceThatHasNoTrackLosesItsMessages) {
  Stream stream(Settings(), {}, Say());
  for (size_t i = 0; i <= ts::kMostTracks; ++i) Push(stream, "s" + std::to_string(i), MessageOf("x"));
  Push(stream, "s0", MessageOf("y"));
  stream.Finish();
  const StreamReport report = stream.Snapshot();
  EXPECT_EQ(report.tracks.size(), ts::kMostTracks);
  EXPECT_EQ(report.messages, ts::kMostTracks + 1);
  EXPECT_EQ(report.lost, 1u);
}

TEST_F(StreamRun, AsynchronousMessagesHaveNoCells) {
  StreamSettings settings = Settings();
  settings.isSynchronous = false;
  Stream stream(settings, {"a"}, Say());
  Push(stream, "a", MessageOf("first"));
  stream.Finish();
  const ts_reader::Reader reader = Read();
  EXPECT_EQ(reader.tracks.at(kFirst).type, 0x06);
  EXPECT_EQ(reader.Of(kFirst).at(0).payload, MessageOf("first"));
}

// --- Times -------------------------------------------------------------------------------------------

TEST_F(StreamRun, AMessageHasItsOwnTimeIfThatIsNearItsArrival) {
  StreamSettings settings = Settings();
  settings.timeBound = 0.5;
  const uint64_t before = WallUs();
  Stream stream(settings, {"near", "far", "bad", "none"}, Say());
  const uint64_t now = WallUs() + 60 * kSecond;  // so that none is too late for the stream
  Push(stream, "near", MessageOf("x", now - kSecond / 4), 0, now);
  Push(stream, "far", MessageOf("x", now - kSecond), 0, now);
  Bytes bad = MessageOf("x", now - kSecond / 4);
  bad.back() ^= 1;
  Push(stream, "bad", bad, 0, now);
  Push(stream, "none", MessageOf("x"), 0, now);
  stream.Finish();
  std::map<std::string, StreamReport::Track> tracks;
  for (const auto& track : stream.Snapshot().tracks) tracks[track.source] = track;
  EXPECT_EQ(tracks["near"].byArrival, 0u);
  EXPECT_EQ(tracks["near"].differenceUs, kSecond / 4);
  EXPECT_EQ(tracks["near"].offsetUs, 0);
  for (const char* const name : {"far", "bad", "none"}) EXPECT_EQ(tracks[name].byArrival, 1u) << name;
  const ts_reader::Reader reader = Read();
  const auto time = [&](int track) {
    return static_cast<double>(*reader.Of(static_cast<uint16_t>(kFirst + track)).at(0).pts);
  };
  EXPECT_EQ(time(1), time(2));
  EXPECT_EQ(time(1), time(3));
  EXPECT_NEAR(time(1) - time(0), 22500, 1) << "in units of 1/90000 s";
  const double sinceBegin = time(1) - ts::kDelay;
  EXPECT_THAT(sinceBegin, AllOf(Ge(60 * 90'000 - 90), Le(static_cast<double>(now - before) * 0.09 + 90)));
}

TEST_F(StreamRun, MessagesThatComeTooLateAreCounted) {
  Stream stream(Settings(), {"a"}, Say());
  const uint64_t now = WallUs();
  Push(stream, "a", MessageOf("x"), 0, now + 60 * kSecond);
  Push(stream, "a", MessageOf("y"), 1, now);
  stream.Finish();
  EXPECT_EQ(stream.Snapshot().tracks[0].late, 1u);
  EXPECT_EQ(stream.Snapshot().tracks[0].messages, 2u);
}

TEST_F(StreamRun, TheTimeOfAMessageIsToldBeforeItIsShown) {
  const uint64_t before = WallUs();
  Stream stream(Settings(), {"a"}, Say());
  const uint64_t now = WallUs();
  const auto most = static_cast<int64_t>(now - before);
  constexpr int64_t kReading = 1000;  // of the clocks
  EXPECT_THAT(stream.Presentation("a", std::nullopt, now), Optional(AllOf(Ge(-kReading), Le(most + kReading))));
  const auto ofMessage = stream.Presentation("a", now - kSecond, now);
  EXPECT_THAT(ofMessage, Optional(AllOf(Ge(-kReading - 1'000'000), Le(most + kReading - 1'000'000))));
  EXPECT_EQ(stream.Presentation("b", std::nullopt, now), std::nullopt);
}

// --- Limits ------------------------------------------------------------------------------------------

// Fills a stream before its thread empties the queue, which it does not do in its first three seconds. A machine that was
// held up for so long gets another try.
void FillInTime(const std::function<std::unique_ptr<Stream>()>& make, const std::function<void(Stream&)>& fill,
                const std::function<void(Stream&)>& judge) {
  for (int i = 0; i < 20; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    const auto stream = make();
    fill(*stream);
    const bool isInTime = std::chrono::steady_clock::now() - begin < std::chrono::milliseconds(2900);
    stream->Finish();
    if (isInTime) return judge(*stream);
  }
  ADD_FAILURE() << "the machine is too slow for this test";
}

TEST_F(StreamRun, MessagesThatAreTooManyAreLostWithOneLine) {
  constexpr uint64_t kMore = 3;
  const Bytes message = MessageOf("x");
  FillInTime(
      [this] {
        m_lines.clear();
        StreamSettings settings = Settings();
        settings.outputs.clear();
        return std::make_unique<Stream>(settings, std::vector<std::string>{"a"}, Say());
      },
      [&](Stream& stream) {
        Bytes buffer(MDATA_STREAM_HEADER_SIZE);
        buffer.insert(buffer.end(), message.begin(), message.end());
        Received received;
        received.name = "a";
        received.timeUs = WallUs();
        received.buffer = buffer;
        for (size_t i = 0; i < Stream::kMostMessages + kMore; ++i) stream.Push(received);
      },
      [&](Stream& stream) {
        EXPECT_EQ(stream.Snapshot().messages, Stream::kMostMessages);
        EXPECT_EQ(stream.Snapshot().lost, kMore);
        EXPECT_THAT(Lines(), ElementsAre("! stream flight is too slow; messages that it lacks are counted"));
      });
}

TEST_F(StreamRun, MessagesThatAreTooLongTogetherAreLost) {
  constexpr size_t kPieces = 16;
  Bytes large(Stream::kMostWaiting / kPieces, 0);
  FillInTime(
      [this] {
        m_lines.clear();
        StreamSettings settings = Settings();
        settings.outputs.clear();
        return std::make_unique<Stream>(settings, std::vector<std::string>{"a"}, Say());
      },
      [&](Stream& stream) {
        for (size_t i = 0; i < kPieces; ++i) Push(stream, "a", large);
        Push(stream, "a", {1});
        Push(stream, "a", {2});
      },
      [&](Stream& stream) {
        EXPECT_EQ(stream.Snapshot().messages, kPieces);
        EXPECT_EQ(stream.Snapshot().lost, 2u);
        EXPECT_EQ(Lines().size(), 1u);
      });
}

// --- Video -------------------------------------------------------------------------------------------

// Reads pieces of the video for pages until there are so many.
std::vector<std::shared_ptr<const Fragment>> ReadVideo(const Stream& stream, size_t count) {
  FragmentRing::Cursor cursor;
  std::vector<std::shared_ptr<const Fragment>> pieces;
  if (stream.Ring()->Begin(cursor, std::chrono::minutes(5)) == nullptr) return pieces;
  while (pieces.size() < count) {
    auto piece = stream.Ring()->Wait(cursor, std::chrono::minutes(5));
    if (piece == nullptr) break;
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

TEST_F(StreamRun, FramesAndMessagesAreOneStream) {
  const uint64_t begin = WallUs();
  Stream stream(SceneSettings(), {"a"}, Say());
  ASSERT_EQ(ReadVideo(stream, 2).size(), 2u);
  Push(stream, "a", MessageOf("x"));
  ASSERT_EQ(ReadVideo(stream, 2).size(), 2u);
  EXPECT_TRUE(stream.Snapshot().hasVideo);
  stream.Finish();
  const StreamReport report = stream.Snapshot();
  const ts_reader::Reader reader = Read();
  const auto frames = reader.Of(ts::kVideoPid);
  EXPECT_EQ(report.frames, frames.size());
  EXPECT_EQ(report.video, "scene");
  EXPECT_TRUE(frames.at(0).isRandomAccess);
  EXPECT_EQ(Cells(reader, kFirst).size(), 1u);
  const uint64_t end = WallUs();
  uint64_t last = 0;
  for (const ts_reader::Pes& frame : frames) {
    const auto shown = video::TimeStamp(video::Codec::H264, frame.payload);
    ASSERT_TRUE(shown);
    EXPECT_THAT(*shown, AllOf(Ge(begin - kSecond), Le(end + kSecond)));
    EXPECT_GT(*frame.pts, last);
    last = *frame.pts;
  }
  EXPECT_EQ(static_cast<uint64_t>(Ticks(report.clockUs)), last - ts::kDelay);
  EXPECT_EQ(reader.tracks.at(ts::kVideoPid).type, 0x1B);
}

TEST_F(StreamRun, TheVideoForPagesIsWholeAtTheEnd) {
  Stream stream(SceneSettings(), {}, Say());
  FragmentRing::Cursor cursor;
  ASSERT_NE(stream.Ring()->Begin(cursor, std::chrono::minutes(5)), nullptr);
  ASSERT_EQ(ReadVideo(stream, 1).size(), 1u);
  stream.Finish();
  cursor.next = 0;  // from the first piece on
  cursor.needsKey = false;
  uint64_t frames = 0;
  while (const auto piece = stream.Ring()->Wait(cursor, std::chrono::milliseconds(0))) {
    const std::string text(piece->bytes.begin(), piece->bytes.end());
    const size_t run = text.find("trun") + 8;
    frames += static_cast<uint8_t>(text.at(run + 3));  // its number of frames
  }
  EXPECT_EQ(frames, stream.Snapshot().frames) << "all of them, also those after the last whole piece";
}

TEST_F(StreamRun, TheVideoOfAFileIsThereBetweenTwoFramesToo) {
  {
    Stream recorded(SceneSettings(), {}, Say());
    ASSERT_EQ(ReadVideo(recorded, 3).size(), 3u);
  }
  StreamSettings settings = Settings("played");
  settings.video = m_folder + "/flight.ts";
  settings.copies = true;
  Stream stream(settings, {}, Say());
  ASSERT_EQ(ReadVideo(stream, 1).size(), 1u);
  for (StreamReport report = stream.Snapshot(); report.frames < 60; report = stream.Snapshot()) {
    ASSERT_TRUE(report.hasVideo) << report.frames;
    std::this_thread::yield();
  }
  stream.Finish();
  EXPECT_EQ(Read("played").Of(ts::kVideoPid).size(), stream.Snapshot().frames);
}

TEST_F(StreamRun, SegmentsAreAnOutputLikeOthers) {
  StreamSettings settings = SceneSettings();
  settings.hls = m_folder + "/pages";
  Stream stream(settings, {"a"}, Say());
  const StreamReport report = stream.Snapshot();
  ASSERT_EQ(report.outputs.size(), 2u);
  EXPECT_EQ(report.outputs[1].name, settings.hls);
  stream.Finish();
  EXPECT_THAT(Text("pages/flight.m3u8"), HasSubstr("#EXT-X-ENDLIST"));
}

// --- Frames that the test gives ----------------------------------------------------------------------

// What the test and a feed share.
struct Script {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::vector<EncodedFrame>> batches;  // for one call each
  VideoFeed::Shape shape = {video::Codec::H264, 160, 120};
  std::string failure;
  int64_t waitUs = 1000;  // until the next call
  size_t taken = 0;       // calls
  uint64_t wallUs = 0;    // of the last call
  st0601::Observation seen;

  // Waits until the stream has asked so many times more.
  void Wait(size_t calls = 2) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this, wanted = taken + calls] { return taken >= wanted; });
  }
  void Give(std::vector<EncodedFrame> frames) {
    {
      const std::lock_guard lock(mutex);
      batches.push_back(std::move(frames));
    }
    Wait();
  }
  void Set(const VideoFeed::Shape& next) {
    const std::lock_guard lock(mutex);
    shape = next;
  }
};

class FakeFeed : public VideoFeed {
 public:
  explicit FakeFeed(Script& script) : m_script(script) {}

  int64_t DueUs() const override { return m_lastUs + m_script.waitUs; }
  void Take(int64_t nowUs, uint64_t wallUs, const st0601::Observation& seen,
            std::vector<EncodedFrame>& frames) override {
    const std::lock_guard lock(m_script.mutex);
    m_lastUs = nowUs;
    ++m_script.taken;
    m_script.wallUs = wallUs;
    m_script.seen = seen;
    m_shape = m_script.shape;
    m_script.changed.notify_all();
    if (!m_script.failure.empty()) throw std::runtime_error(m_script.failure);
    if (m_script.batches.empty()) return;
    frames = m_script.batches.front();
    m_script.batches.pop_front();
  }
  Shape Describe() const override { return m_shape; }
  uint64_t Late() const override { return 7; }

 private:
  Script& m_script;
  Shape m_shape;
  int64_t m_lastUs = 0;
};

EncodedFrame Frame(int64_t us, bool isKey = false) {
  EncodedFrame frame;
  frame.bytes = {0, 0, 0, 1, static_cast<uint8_t>(isKey ? 0x65 : 0x41), 0x88, 0x84};
  frame.ptsUs = frame.dtsUs = us;
  frame.isKey = isKey;
  return frame;
}

class StreamFrames : public StreamRun {
 protected:
  std::unique_ptr<Stream> Make(const StreamSettings& settings) {
    return std::make_unique<Stream>(settings, std::vector<std::string>{"a"}, Say(),
                                    std::make_unique<FakeFeed>(m_script));
  }
  std::unique_ptr<Stream> Make() { return Make(Settings()); }

  Script m_script;
};

TEST_F(StreamFrames, TimesInTheStreamOnlyRise) {
  const auto stream = Make();
  EncodedFrame early = Frame(500'000);
  early.ptsUs = 400'000;
  m_script.Give({Frame(1'000'000, true), Frame(900'000), early, Frame(2'000'000)});
  stream->Finish();
  std::vector<std::pair<uint64_t, uint64_t>> times;
  for (const ts_reader::Pes& pes : Read().Of(ts::kVideoPid)) times.emplace_back(*pes.pts, pes.dts.value_or(*pes.pts));
  ASSERT_EQ(times.size(), 4u);
  for (size_t i = 0; i < times.size(); ++i) EXPECT_GE(times[i].first, times[i].second) << i;
  for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i].second, times[i - 1].second) << i;
  EXPECT_EQ(times[3].second - times[0].second, 90'000u);
  EXPECT_EQ(stream->Snapshot().frames, 4u);
  EXPECT_EQ(stream->Snapshot().framesLate, 7u);
}

TEST_F(StreamFrames, SegmentsBeginWithKeyFramesWhereverTheyCome) {
  StreamSettings settings = Settings();
  settings.outputs.clear();
  settings.hls = m_folder + "/pages";
  const auto stream = Make(settings);
  m_script.Give({Frame(0, true)});
  m_script.Give({Frame(1'000'000), Frame(2'000'000, true)});
  m_script.Give({Frame(3'000'000), Frame(4'000'000, true), Frame(4'500'000)});
  stream->Finish();
  const std::string list = Text("pages/flight.m3u8");
  EXPECT_THAT(list, HasSubstr("#EXTINF:2.000,\nflight-000000.ts\n#EXTINF:2.000,\nflight-000001.ts\n#EXTINF:"));
  for (const char* const name : {"flight-000000", "flight-000001", "flight-000002"}) {
    const auto frames = Read(std::string("pages/") + name).Of(ts::kVideoPid);
    ASSERT_FALSE(frames.empty()) << name;
    EXPECT_TRUE(frames[0].isRandomAccess) << name;
    EXPECT_EQ(frames.size(), 2u) << name;
  }
}

TEST_F(StreamFrames, MessagesComeBetweenTheFramesOfTheirTime) {
  const auto stream = Make();
  m_script.Give({Frame(0, true)});
  Push(*stream, "a", MessageOf("x"));
  m_script.Wait();
  m_script.Give({Frame(40'000)});
  stream->Finish();
  std::vector<uint16_t> order;
  const std::string text = Text("flight.ts");
  for (size_t at = 0; at < text.size(); at += ts::kPacketSize) {
    const auto pid = static_cast<uint16_t>((text[at + 1] & 0x1F) << 8 | static_cast<uint8_t>(text[at + 2]));
    if ((text[at + 1] & 0x40) != 0 && (pid == ts::kVideoPid || pid == kFirst)) order.push_back(pid);
  }
  EXPECT_THAT(order, ElementsAre(ts::kVideoPid, kFirst, ts::kVideoPid));
}

TEST_F(StreamFrames, TheClockGoesOnWithoutFrames) {
  const auto stream = Make();
  m_script.Give({Frame(0, true)});
  m_script.Wait(100);
  stream->Finish();
  EXPECT_GE(Read().references.size(), 3u);
}

TEST_F(StreamFrames, ThePictureGetsTheNewestGoodMessageAndTheTimeOfDay) {
  const auto stream = Make();
  const auto push = [&](const Bytes& message) {
    Push(*stream, "a", message);
    m_script.Wait(3);
  };
  m_script.Give({Frame(0, true)});
  const auto now = static_cast<double>(WallUs());
  push(MessageOf("first"));
  Bytes bad = MessageOf("second");
  bad.back() ^= 1;
  push(bad);
  push({1, 2, 3});
  {
    const std::lock_guard lock(m_script.mutex);
    EXPECT_EQ(m_script.seen.missionId, "first");
    EXPECT_NEAR(static_cast<double>(m_script.wallUs), now, 3600e6);
  }
  push(MessageOf("third"));
  stream->Finish();
  EXPECT_EQ(m_script.seen.missionId, "third");
}

TEST_F(StreamFrames, VideoThatEndsIsSaidAndMessagesGoOn) {
  const auto stream = Make();
  m_script.Give({Frame(0, true)});
  EXPECT_TRUE(stream->Snapshot().hasVideo);
  {
    const std::lock_guard lock(m_script.mutex);
    m_script.failure = "no more";
  }
  m_script.Wait(1);
  Push(*stream, "a", MessageOf("x"));
  stream->Finish();
  EXPECT_FALSE(stream->Snapshot().hasVideo);
  EXPECT_THAT(Lines(), ElementsAre("! stream flight: the video has ended, messages go on: no more"));
  EXPECT_EQ(Cells(Read(), kFirst).size(), 1u);
}

TEST_F(StreamFrames, AnotherCodecIsInTheTablesAndBeginsTheVideoForPagesAnew) {
  EncodedFrame key;
  {
    std::vector<EncodedFrame> frames;
    MakeVideoFeed(SceneSettings(), Say())->Take(0, 0, {}, frames);
    key = frames.at(0);
  }
  const auto stream = Make();
  m_script.Give({key});
  m_script.Set({video::Codec::H265, 160, 120});
  m_script.Give({Frame(1'000'000, true)});
  stream->Finish();
  EXPECT_EQ(Read().tracks.at(ts::kVideoPid).type, 0x24);
  FragmentRing::Cursor cursor;
  ASSERT_NE(stream->Ring()->Begin(cursor, std::chrono::milliseconds(0)), nullptr);
  EXPECT_EQ(stream->Ring()->Wait(cursor, std::chrono::milliseconds(0)), nullptr)
      << "no frame of one codec follows the other";
}

TEST_F(StreamFrames, AFrameThatIsDueInAnHourHoldsNobodyUp) {
  m_script.waitUs = int64_t{3600} * 1'000'000;
  const auto stream = Make();
  Push(*stream, "a", MessageOf("x"));
  stream->Finish();
  EXPECT_EQ(m_script.taken, 0u);
  EXPECT_EQ(Cells(Read(), kFirst).size(), 1u);
}

TEST_F(StreamFrames, AnOutputThatFailsIsNamedWithItsStream) {
  StreamSettings settings = Settings();
  settings.outputs[0].text = "/dev/full";
  const auto stream = Make(settings);
  m_script.Give({Frame(0, true)});
  stream->Finish();
  EXPECT_THAT(Lines(), ElementsAre("! stream flight: /dev/full cannot be written: No space left on device"));
  EXPECT_FALSE(stream->Snapshot().outputs[0].isGood);
  EXPECT_GT(stream->Snapshot().outputs[0].lost, 0u);
}

TEST_F(StreamFrames, WhatIsInTheStreamTakesNoRoomAnyMore) {
  StreamSettings settings = Settings();
  settings.outputs.clear();
  const auto stream = Make(settings);
  m_script.Give({Frame(0, true)});
  for (int i = 0; i < 3; ++i) {
    Push(*stream, "a", Bytes(Stream::kMostWaiting / 2 + 1));
    m_script.Wait();
  }
  stream->Finish();
  EXPECT_EQ(stream->Snapshot().lost, 0u);
  EXPECT_EQ(stream->Snapshot().messages, 3u);
}

TEST_F(StreamFrames, WhoHasCaughtUpIsWarnedAgain) {
  StreamSettings settings = Settings();
  settings.outputs.clear();
  const auto stream = Make(settings);
  m_script.Give({Frame(0, true)});
  const Bytes tooLong(Stream::kMostWaiting + 1, 0);
  for (int i = 0; i < 2; ++i) {
    Push(*stream, "a", tooLong);
    Push(*stream, "a", tooLong);
    m_script.Wait(3);
  }
  stream->Finish();
  EXPECT_EQ(stream->Snapshot().lost, 4u);
  EXPECT_GE(Lines().size(), 2u);
}

// --- Several -----------------------------------------------------------------------------------------

TEST_F(StreamRun, AllStreamsGetTheMessagesOfTheirSources) {
  Streams streams;
  EXPECT_TRUE(streams.IsEmpty());
  StreamSettings second = Settings("second");
  second.sources = {"b"};
  streams.Start({Settings(), second}, {"a", "b"}, Say());
  testing::internal::CaptureStderr();
  av_log(nullptr, AV_LOG_ERROR, "a line of libavformat's\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "its lines are none of ours";
  EXPECT_FALSE(streams.IsEmpty());
  EXPECT_THAT(streams.Names(), ElementsAre("flight", "second"));
  Push(streams, "a", MessageOf("first"));
  Push(streams, "b", MessageOf("second"));
  EXPECT_NE(streams.Ring("flight"), nullptr);
  EXPECT_NE(streams.Ring("second"), streams.Ring("flight"));
  EXPECT_EQ(streams.Ring("third"), nullptr);
  EXPECT_TRUE(streams.Presentation("flight", "a", {}, WallUs()));
  EXPECT_FALSE(streams.Presentation("second", "a", {}, WallUs()));
  EXPECT_TRUE(streams.Presentation("second", "b", {}, WallUs()));
  EXPECT_FALSE(streams.Presentation("third", "a", {}, WallUs()));
  streams.Finish();
  const auto reports = streams.Snapshot();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].name, "flight");
  EXPECT_EQ(reports[0].messages, 2u);
  EXPECT_EQ(reports[1].messages, 1u);
  EXPECT_TRUE(streams.Ring("second")->IsClosed());
}

TEST_F(StreamRun, PasswordsAreNotShown) {
  StreamSettings settings = Settings();
  settings.kind = StreamSettings::Video::Live;
  settings.video = "tcp://operator:not-for-the-log@127.0.0.1:1";
  std::promise<std::string> said;
  Stream stream(settings, {}, [&](bool, const std::string& line) { said.set_value(line); });
  EXPECT_THAT(stream.Snapshot().video, AllOf(HasSubstr("127.0.0.1:1"), Not(HasSubstr("not-for-the-log"))));
  EXPECT_THAT(said.get_future().get(),
              AllOf(HasSubstr("stream flight: the video tcp://"), HasSubstr(" cannot be opened: "),
                    HasSubstr("; messages go on without pictures"), Not(HasSubstr("not-for-the-log"))));
}

}  // namespace
}  // namespace mdencoder::stream_run_test
