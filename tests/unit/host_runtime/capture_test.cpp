// SPDX-License-Identifier: Apache-2.0
// The capture of video inputs: local sockets, ancillary streams over loopback, and media files.
#include "capture.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "anc_frame.h"
#include "media_file.h"
#include "runtime_test.h"

namespace {

using anc_klv::Bytes;
using testing::Contains;
using testing::Each;
using testing::ElementsAre;
using testing::Ge;
using testing::HasSubstr;
using testing::SizeIs;
using Kind = HostCaptureConfig::Kind;

Bytes Klv(size_t size, uint8_t fill = 0) {
  Bytes klv = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x0B, 0x01, 0x01, 0x0E, 0x01, 0x03, 0x01, 0x01, 0, 0, 0};
  klv.insert(klv.end(), {0x82, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)});
  klv.insert(klv.end(), size, fill);
  return klv;
}

struct Packet {
  Bytes klv;
  UINT64 timestamp;
  std::chrono::steady_clock::duration when;  // since the start of the capture
};

// Nothing of a file comes before it. A test that is late sees its packets late, and at shorter distances, but none early.
constexpr std::chrono::milliseconds kPreRoll{500};

class CaptureTest : public RuntimeTest {
 protected:
  ~CaptureTest() override {
    for (int input = 0; input < 4; ++input) KLVCAPTURE_Stop(input);
    if (m_sender >= 0) close(m_sender);
  }

  bool Start(int input) {
    VIDEO_EXTRACTOR extractor = {-1, 0};
    m_started = std::chrono::steady_clock::now();
    const bool started = KLVCAPTURE_Start(input, &extractor) != FALSE;
    EXPECT_EQ(extractor.iFD >= 0, started);
    m_fd = extractor.iFD;
    return started;
  }
  std::optional<Packet> Get(int room = 4101) {
    Packet packet = {Bytes(static_cast<size_t>(std::max(room, 0))), 0, {}};
    int length = room;
    if (!KLVCAPTURE_GetKLV(m_fd, packet.klv.data(), &length, &packet.timestamp)) return {};
    packet.when = std::chrono::steady_clock::now() - m_started;
    packet.klv.resize(static_cast<size_t>(length));
    return packet;
  }
  bool Readable(int milliseconds = 0) {
    pollfd wait = {m_fd, POLLIN, 0};
    return poll(&wait, 1, milliseconds) == 1;
  }
  // Receives that many packets, each within ten seconds.
  std::vector<Packet> GetMany(size_t count) {
    std::vector<Packet> packets;
    while (packets.size() < count && Readable(10'000)) {
      while (auto packet = Get()) packets.push_back(std::move(*packet));
    }
    return packets;
  }

  // Sends a datagram to the local socket.
  void SendLocal(const std::string& path, UINT64 timestamp, const Bytes& klv) {
    Bytes datagram;
    for (int shift = 56; shift >= 0; shift -= 8) datagram.push_back(static_cast<BYTE>(timestamp >> shift));
    datagram.insert(datagram.end(), klv.begin(), klv.end());
    SendRaw(path, datagram);
  }
  void SendRaw(const std::string& path, const Bytes& datagram) {
    if (m_sender < 0) m_sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size());
    ASSERT_EQ(sendto(m_sender, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                     sizeof(address)),
              static_cast<ssize_t>(datagram.size()));
  }
  void SendUdp(USHORT port, const std::vector<Bytes>& datagrams) {
    if (m_sender < 0) m_sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (const Bytes& datagram : datagrams) {
      ASSERT_EQ(sendto(m_sender, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                       sizeof(address)),
                static_cast<ssize_t>(datagram.size()));
    }
  }

  void Configure(int input, Kind kind, const std::string& path, bool loop = false) {
    m_config.captures[static_cast<size_t>(input)] = {kind, path, loop, "", 0, 1, ""};
    Apply();
  }

  int m_fd = -1;
  std::chrono::steady_clock::time_point m_started;
  int m_sender = -1;
};

// --- the service -------------------------------------------------------------------------------------

TEST_F(CaptureTest, InputsThatAreNotConfiguredOrDoNotExistCannotStart) {
  EXPECT_FALSE(Start(0));
  EXPECT_FALSE(Start(4));
  EXPECT_FALSE(Start(-1));
  EXPECT_THAT(Texts("KLVCAPTURE"), ElementsAre("Video input 0 has no capture configured.", "There is no video input 4.",
                                               "There is no video input -1."));
  KLVCAPTURE_Stop(0);
  KLVCAPTURE_Stop(7);
  m_fd = 0;
  EXPECT_FALSE(Get());
  m_fd = -1;
  EXPECT_FALSE(Get());
  EXPECT_EQ(HostRuntime_CaptureStats(9).packets, 0u);
}

// --- local sockets -----------------------------------------------------------------------------------

TEST_F(CaptureTest, ALocalSocketGivesPacketsWithTheirTimeAndWakesAsLongAsAnyWaits) {
  const std::string path = Folder() + "/klv";
  Configure(2, Kind::Socket, path);
  ASSERT_TRUE(Start(2));
  EXPECT_FALSE(Readable());
  EXPECT_FALSE(Get());
  SendLocal(path, 0x1122334455667788, Klv(10, 1));
  SendLocal(path, 1, Klv(4078, 2));
  ASSERT_TRUE(Eventually([] { return HostRuntime_CaptureStats(2).packets == 2; }));
  EXPECT_TRUE(Readable());
  auto packet = Get();
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->klv, Klv(10, 1));
  EXPECT_EQ(packet->timestamp, 0x1122334455667788u);
  EXPECT_TRUE(Readable());
  packet = Get();
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->klv.size(), 4097u);
  EXPECT_FALSE(Readable());
  EXPECT_FALSE(Get());
  EXPECT_EQ(HostRuntime_CaptureStats(2).taken, 2u);
  KLVCAPTURE_Stop(2);
  EXPECT_EQ(HostRuntime_CaptureStats(2).bytes, 29u + 4097u);
  struct stat status;
  EXPECT_NE(lstat(path.c_str(), &status), 0);
}

TEST_F(CaptureTest, APacketLargerThanTheBufferIsDroppedAndTheNextOneTaken) {
  const std::string path = Folder() + "/klv";
  Configure(0, Kind::Socket, path);
  ASSERT_TRUE(Start(0));
  SendLocal(path, 1, Klv(4083));
  SendLocal(path, 2, Klv(4082));
  ASSERT_TRUE(Eventually([] { return HostRuntime_CaptureStats(0).packets == 2; }));
  const auto packet = Get(4101);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->timestamp, 2u);
  EXPECT_EQ(packet->klv.size(), 4101u);
  EXPECT_EQ(HostRuntime_CaptureStats(0).oversized, 1u);
  EXPECT_THAT(Texts("KLVCAPTURE"),
              ElementsAre("Video input 0: KLV packet of 4102 bytes dropped, there is room for 4101."));
}

TEST_F(CaptureTest, DatagramsTooShortOrTooLongAreDropped) {
  const std::string path = Folder() + "/klv";
  Configure(0, Kind::Socket, path);
  ASSERT_TRUE(Start(0));
  SendRaw(path, {});
  SendRaw(path, Bytes(8));
  SendRaw(path, Bytes(65'563));
  SendLocal(path, 7, {9});
  const auto packets = GetMany(1);
  ASSERT_THAT(packets, SizeIs(1));
  EXPECT_THAT(packets[0].klv, ElementsAre(9));
  EXPECT_EQ(HostRuntime_CaptureStats(0).damaged, 3u);
}

TEST_F(CaptureTest, AFullQueueDropsAndCounts) {
  const std::string path = Folder() + "/klv";
  Configure(0, Kind::Socket, path);
  ASSERT_TRUE(Start(0));
  for (UINT64 i = 0; i < 1030; ++i) SendLocal(path, i, Klv(1));
  ASSERT_TRUE(Eventually([] { return HostRuntime_CaptureStats(0).overflows == 6; }));
  const auto packets = GetMany(1024);
  ASSERT_THAT(packets, SizeIs(1024));
  EXPECT_EQ(packets.back().timestamp, 1023u);
  EXPECT_THAT(Texts("KLVCAPTURE"), Each(HasSubstr("queue full")));
}

TEST_F(CaptureTest, ASocketLeftBehindIsReplacedAndAnyOtherFileIsNot) {
  const std::string path = Folder() + "/klv";
  const int old = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.c_str(), path.size());
  ASSERT_EQ(bind(old, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  close(old);
  Configure(0, Kind::Socket, path);
  EXPECT_TRUE(Start(0));
  EXPECT_FALSE(Start(0));  // it is captured already
  KLVCAPTURE_Stop(0);
  Configure(0, Kind::Socket, WriteFile("file", "precious"));
  EXPECT_FALSE(Start(0));
  EXPECT_TRUE(std::filesystem::exists(Folder() + "/file"));
  Configure(0, Kind::Socket, std::string(200, 'x'));
  EXPECT_FALSE(Start(0));
}

TEST_F(CaptureTest, TwoInputsWithOneSocketAreRefused) {
  const std::string path = Folder() + "/klv";
  Configure(0, Kind::Socket, path);
  Configure(1, Kind::Socket, Folder() + "/./klv");
  ASSERT_TRUE(Start(0));
  const int first = m_fd;
  EXPECT_FALSE(Start(1));
  EXPECT_THAT(Texts("KLVCAPTURE"),
              ElementsAre("Video input 1: socket \"" + Folder() + "/./klv\" is in use; each input has its own."));
  m_fd = first;
  SendLocal(path, 1, Klv(3));
  EXPECT_THAT(GetMany(1), SizeIs(1));
  KLVCAPTURE_Stop(0);
  EXPECT_TRUE(std::filesystem::is_empty(Folder()));
  EXPECT_TRUE(Start(1));
  KLVCAPTURE_Stop(1);
}

TEST_F(CaptureTest, ASocketThatAnotherProgramListensOnStays) {
  for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
    const std::string path = Folder() + "/klv";
    const int other = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size());
    ASSERT_EQ(bind(other, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_TRUE(type == SOCK_DGRAM || listen(other, 1) == 0);
    Configure(0, Kind::Socket, path);
    EXPECT_FALSE(Start(0));
    EXPECT_TRUE(std::filesystem::is_socket(path));
    EXPECT_THAT(Texts("KLVCAPTURE"),
                Contains("Video input 0: socket \"" + path + "\" is in use; each input has its own."));
    close(other);
    EXPECT_TRUE(Start(0));  // the socket has no listener any more
    KLVCAPTURE_Stop(0);
  }
}

TEST_F(CaptureTest, AnInputCanBeStartedAgainAndAgainWithPacketsWaiting) {
  const std::string path = Folder() + "/klv";
  Configure(0, Kind::Socket, path);
  for (UINT64 i = 0; i < 20; ++i) {
    ASSERT_TRUE(Start(0));
    SendLocal(path, i, Klv(3));
    if (i % 2 == 0) {
      EXPECT_THAT(GetMany(1), SizeIs(1));
    }
    KLVCAPTURE_Stop(0);
    EXPECT_FALSE(Get());
  }
}

// --- ancillary streams -------------------------------------------------------------------------------

class AncCaptureTest : public CaptureTest {
 protected:
  AncCaptureTest() {
    // Finds a free port.
    int probe = -1;
    const BYTE any[4] = {};
    EXPECT_TRUE(CreateUDPRxSocket(0, any, &probe));
    sockaddr_in address{};
    socklen_t size = sizeof(address);
    getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
    m_port = ntohs(address.sin_port);
    close(probe);
    m_config.captures[1] = {Kind::Anc, "", false, "", m_port, 1, ""};
    Apply();
  }
  void Send(const std::vector<Bytes>& messages, uint32_t timestamp) { SendUdp(m_port, Frame(messages, timestamp)); }
  std::vector<Bytes> Frame(const std::vector<Bytes>& messages, uint32_t timestamp) {
    m_header.timestamp = timestamp;
    return anc_klv::PackFrame(messages, m_header, &m_sequence, &m_number);
  }

  USHORT m_port = 0;
  anc_klv::RtpHeader m_header;
  uint32_t m_sequence = 0;
  uint8_t m_number = 0;
};

TEST_F(AncCaptureTest, MessagesArriveReassembledAndStamped) {
  ASSERT_TRUE(Start(1));
  Send({Klv(1000, 1), Klv(20, 2)}, 0xFFFFFF00u);
  Send({Klv(3000, 3)}, 0x100u);
  const auto packets = GetMany(3);
  ASSERT_THAT(packets, SizeIs(3));
  EXPECT_EQ(packets[0].klv, Klv(1000, 1));
  EXPECT_EQ(packets[0].timestamp, 0xFFFFFF00u);
  EXPECT_EQ(packets[1].timestamp, 0xFFFFFF00u);
  EXPECT_EQ(packets[2].klv, Klv(3000, 3));
  EXPECT_EQ(packets[2].timestamp, 0x1'0000'0100u);
  EXPECT_THAT(Texts("KLVCAPTURE"), Each(testing::EndsWith("bytes.")));
}

TEST_F(AncCaptureTest, LossesReorderingAndBadChecksumsAreLoggedCountedAndSurvived) {
  m_config.moduleLevels["KLVCAPTURE"] = 6;
  Apply();
  ASSERT_TRUE(Start(1));
  Send({Klv(10, 1)}, 1);
  auto swapped = Frame({Klv(2000, 2)}, 2);
  std::swap(swapped[0], swapped[1]);
  SendUdp(m_port, swapped);
  auto holed = Frame({Klv(2000, 3)}, 3);
  holed.erase(holed.begin());
  SendUdp(m_port, holed);
  auto wrong = Frame({Klv(10, 4)}, 4);
  wrong[0][anc_klv::kRtpHeaderSize + 12] ^= 0x04;
  SendUdp(m_port, wrong);
  SendUdp(m_port, {Bytes(5, 0x80)});
  Send({Klv(10, 5)}, 5);
  const auto packets = GetMany(3);
  ASSERT_THAT(packets, SizeIs(3));
  EXPECT_EQ(packets[1].klv, Klv(2000, 2));
  EXPECT_EQ(packets[2].klv, Klv(10, 5));
  ASSERT_TRUE(Eventually([] { return HostRuntime_CaptureStats(1).incomplete == 1; }));
  const HostCaptureStats stats = HostRuntime_CaptureStats(1);
  EXPECT_EQ(stats.lostPackets, 1u);
  EXPECT_EQ(stats.reordered, 1u);
  EXPECT_EQ(stats.badChecksums, 1u);
  EXPECT_EQ(stats.damaged, 1u);
  KLVCAPTURE_Stop(1);
  EXPECT_THAT(Texts("KLVCAPTURE"),
              testing::UnorderedElementsAre("Video input 1: 1 RTP packets came out of order.",
                                            "Video input 1: 1 RTP packets lost.",
                                            "Video input 1: 1 ancillary packets with a wrong checksum.",
                                            "Video input 1: 1 damaged packets or messages dropped.",
                                            "Video input 1: 1 incomplete KLV messages dropped."));
}

TEST_F(AncCaptureTest, APortInUseFailsToStart) {
  const BYTE any[4] = {};
  int taken = -1;
  ASSERT_TRUE(CreateUDPRxSocket(m_port, any, &taken));
  EXPECT_FALSE(Start(1));
  close(taken);
  m_config.captures[1].address = "nonsense";
  Apply();
  EXPECT_FALSE(Start(1));
  EXPECT_THAT(Texts("KLVCAPTURE").back(), HasSubstr("\"nonsense\" is no IPv4 address"));
}

// --- media files -------------------------------------------------------------------------------------

class MediaCaptureTest : public CaptureTest {
 protected:
  std::string WriteMedia(const std::vector<MediaPacket>& packets) {
    std::string path = Folder() + "/klv.ts";
    WriteTransportStream(path, packets);
    return path;
  }
};

TEST_F(MediaCaptureTest, AFilePlaysInRealTimeWithItsOwnTimestamps) {
  m_config.moduleLevels["KLVCAPTURE"] = 5;
  Configure(0, Kind::Media,
            WriteMedia({{90'000, Klv(30, 1)}, {90'000, Klv(600, 2)}, {93'600, Klv(30, 3)}, {108'000, Klv(30, 4)}}));
  ASSERT_TRUE(Start(0));
  const auto packets = GetMany(4);
  ASSERT_THAT(packets, SizeIs(4));
  EXPECT_EQ(packets[0].klv, Klv(30, 1));
  EXPECT_EQ(packets[1].klv, Klv(600, 2));
  const UINT64 first = packets[0].timestamp;
  EXPECT_EQ(packets[1].timestamp, first);
  EXPECT_EQ(packets[2].timestamp, first + 3'600);
  EXPECT_EQ(packets[3].timestamp, first + 18'000);
  EXPECT_GE(packets[3].when, kPreRoll + std::chrono::milliseconds(200));
  ASSERT_TRUE(Eventually([&] { return !Texts("KLVCAPTURE").empty(); }));
  EXPECT_THAT(Texts("KLVCAPTURE"),
              ElementsAre("Video input 0: end of \"" + Folder() + "/klv.ts\" after 4 KLV packets."));
  EXPECT_FALSE(Readable());
}

TEST_F(MediaCaptureTest, ALoopedFileGoesOnCounting) {
  Configure(0, Kind::Media, WriteMedia({{90'000, Klv(30, 1)}, {93'600, Klv(30, 2)}}), true);
  ASSERT_TRUE(Start(0));
  const auto packets = GetMany(6);
  ASSERT_THAT(packets, SizeIs(Ge(6u)));
  for (size_t i = 1; i < 6; ++i) {
    EXPECT_EQ(packets[i].timestamp - packets[i - 1].timestamp, 3'600u) << i;
    EXPECT_EQ(packets[i].klv, packets[i % 2].klv);
  }
  EXPECT_GE(packets[5].when, kPreRoll + std::chrono::milliseconds(200));
}

TEST_F(MediaCaptureTest, APacketMayHoldSeveralMessagesAndDamagedOnesAreDropped) {
  Bytes two = Klv(30, 1);
  const Bytes second = Klv(40, 2);
  two.insert(two.end(), second.begin(), second.end());
  Bytes half = Klv(30, 3);
  half.resize(40);
  Bytes behindHeader = {0x00, 0x01, 0xDF, 0x00, 0x31};
  const Bytes wrapped = Klv(30, 5);
  behindHeader.insert(behindHeader.end(), wrapped.begin(), wrapped.end());
  Configure(0, Kind::Media,
            WriteMedia({{90'000, two}, {90'900, half}, {91'800, Bytes(50, 0x22)}, {92'700, behindHeader}}));
  ASSERT_TRUE(Start(0));
  const auto packets = GetMany(3);
  ASSERT_THAT(packets, SizeIs(3));
  EXPECT_EQ(packets[0].klv, Klv(30, 1));
  EXPECT_EQ(packets[1].klv, second);
  EXPECT_EQ(packets[0].timestamp, packets[1].timestamp);
  EXPECT_EQ(packets[2].klv, wrapped);
  EXPECT_EQ(HostRuntime_CaptureStats(0).damaged, 2u);
}

// --- streams beside the video inputs -----------------------------------------------------------------

TEST_F(MediaCaptureTest, AStreamWithoutAVideoInputGivesItsMessagesToTheProgram) {
  m_config.moduleLevels["KLVCAPTURE"] = 5;
  Apply();
  const std::string path =
      WriteMedia({{90'000, Klv(30, 1)}, {90'000, Klv(601, 2)}, {90'000, Klv(600, 3)}, {90'000, Klv(700, 4)}});
  const HostCaptureConfig config = {Kind::Media, path, false, "", 0, 0, ""};
  const auto stream = HostRuntime_OpenStream(config, "cam", 619);
  ASSERT_NE(stream, nullptr);
  m_fd = stream->FD();
  Bytes message;
  std::vector<Bytes> taken;
  while (taken.size() < 2 && Readable(10'000)) {
    EXPECT_EQ(stream->State().phase, HostCaptureState::Phase::Running);
    ASSERT_TRUE(stream->Take(message));
    taken.push_back(message);
  }
  EXPECT_THAT(taken, ElementsAre(Klv(30, 1), Klv(600, 3)));
  EXPECT_TRUE(Eventually([&] { return stream->State().phase == HostCaptureState::Phase::Ended; }));
  EXPECT_FALSE(stream->Take(message));
  EXPECT_EQ(stream->Stats().taken, 2u);
  EXPECT_EQ(stream->Stats().oversized, 2u);
  EXPECT_THAT(Texts("KLVCAPTURE"),
              ElementsAre("Source cam: KLV packet of 620 bytes dropped, 619 at most can be passed on; others are only "
                          "counted.",
                          "Source cam: end of \"" + path + "\" after 4 KLV packets."));
}

TEST_F(MediaCaptureTest, AStreamThatCannotBeOpenedIsNoneAndALine) {
  m_config.moduleLevels["KLVCAPTURE"] = 5;
  Apply();
  EXPECT_EQ(HostRuntime_OpenStream({Kind::Media, Folder() + "/none.ts", false, "", 0, 1, ""}, "cam", 1500), nullptr);
  EXPECT_THAT(Texts("KLVCAPTURE"),
              ElementsAre("Source cam: cannot read \"" + Folder() + "/none.ts\": No such file or directory."));
  EXPECT_EQ(HostRuntime_OpenStream({}, "cam", 1500), nullptr);
}

// --- faults ------------------------------------------------------------------------------------------

TEST_F(MediaCaptureTest, AFaultOfAFileIsKnownWithoutPlayingIt) {
  EXPECT_EQ(HostRuntime_MediaFault(WriteMedia({{90'000, Klv(30, 1)}})), "");
  EXPECT_EQ(HostRuntime_MediaFault(Folder() + "/none.ts"), "No such file or directory");
  std::ofstream(Folder() + "/text.ts") << "no media file\n";
  EXPECT_EQ(HostRuntime_MediaFault(Folder() + "/text.ts"), "Invalid data found when processing input");
  EXPECT_EQ(HostRuntime_MediaFault("udp://127.0.0.1:5000"), "");
  EXPECT_EQ(HostRuntime_MediaFault("smoke://127.0.0.1:5000"), "unknown protocol");
}

TEST_F(MediaCaptureTest, FilesThatCannotBeReadOrAreNotMediaAreLogged) {
  m_config.moduleLevels["KLVCAPTURE"] = 3;
  Configure(0, Kind::Media, Folder() + "/none.ts");
  EXPECT_FALSE(Start(0));
  EXPECT_THAT(Texts("KLVCAPTURE"),
              ElementsAre("Video input 0: cannot read \"" + Folder() + "/none.ts\": No such file or directory."));
  Configure(1, Kind::Media, WriteFile("noise.ts", "this is no media file at all"));
  EXPECT_TRUE(Start(1));
  ASSERT_TRUE(Eventually([&] { return Texts("KLVCAPTURE").size() == 2; }));
  EXPECT_THAT(Texts("KLVCAPTURE")[1], HasSubstr("Video input 1: cannot open"));
  EXPECT_EQ(HostRuntime_CaptureStats(1).damaged, 1u);
}

TEST_F(MediaCaptureTest, ALongWaitEndsAtOnceWhenTheCaptureStops) {
  Configure(0, Kind::Media, WriteMedia({{90'000, Klv(30, 1)}, {90'000 * 30, Klv(30, 2)}}));
  ASSERT_TRUE(Start(0));
  EXPECT_THAT(GetMany(1), SizeIs(1));
  const auto begin = std::chrono::steady_clock::now();
  KLVCAPTURE_Stop(0);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
}

TEST_F(MediaCaptureTest, AStreamThatDoesNotExistIsTriedUntilTheCaptureStops) {
  m_config.moduleLevels["KLVCAPTURE"] = 3;
  Configure(0, Kind::Media, "tcp://127.0.0.1:9");
  EXPECT_TRUE(Start(0));
  ASSERT_TRUE(Eventually([&] { return !Texts("KLVCAPTURE").empty(); }));
  KLVCAPTURE_Stop(0);
}

// --- files of KLV ------------------------------------------------------------------------------------

using Phase = HostCaptureState::Phase;

// Returns a message with item 2.
Bytes KlvAt(uint64_t timeUs, uint8_t fill) {
  Bytes klv = Klv(13, fill);
  klv[18] = 13;
  klv[19] = 2;
  klv[20] = 8;
  for (size_t i = 0; i < 8; ++i) klv[21 + i] = static_cast<uint8_t>(timeUs >> (56 - 8 * i));
  klv[29] = 3;  // another item
  klv[30] = 1;
  return klv;
}

class KlvFileTest : public CaptureTest {
 protected:
  std::string Write(const std::vector<Bytes>& parts) {
    std::string text;
    for (const Bytes& part : parts) text.append(part.begin(), part.end());
    return WriteFile("flight.klv", text);
  }
};

TEST_F(KlvFileTest, IsPlayedByTheTimesOfItsMessages) {
  Configure(0, Kind::Media, Write({KlvAt(1'000'000'000'000, 1), Klv(3, 2), KlvAt(1'000'000'500'000, 3)}));
  ASSERT_TRUE(Start(0));
  EXPECT_EQ(HostRuntime_CaptureState(0).phase, Phase::Running);
  const auto packets = GetMany(3);
  ASSERT_THAT(packets, SizeIs(3));
  EXPECT_EQ(packets[1].klv, Klv(3, 2));
  EXPECT_EQ(packets[0].timestamp, 90'000'000'000u);
  EXPECT_EQ(packets[1].timestamp, packets[0].timestamp) << "without a time it has that of the message before it";
  EXPECT_EQ(packets[2].timestamp, packets[0].timestamp + 45'000);
  EXPECT_GE(packets[2].when, kPreRoll + std::chrono::milliseconds(500));
  ASSERT_TRUE(Eventually([] { return HostRuntime_CaptureState(0).phase == Phase::Ended; }));
  KLVCAPTURE_Stop(0);
  EXPECT_EQ(HostRuntime_CaptureState(0).phase, Phase::Stopped);
}

TEST_F(KlvFileTest, AnIndexHasTheTimesOfArrivalOrPresentation) {
  const std::string path =
      Write({{0, 1, 0xDF, 0, 34}, Klv(15, 1), {0, 2, 0xDF, 0, 34}, Klv(15, 2), {0, 3, 0xDF, 0, 34}, Klv(15, 3)});
  WriteFile("flight.klv.json",
            "{\"type\":\"recording index\",\"version\":1,\"stream_header\":true}\n"
            "{\"offset\":0,\"length\":39,\"time\":5000000,\"timestamp\":90000}\n"
            "{\"offset\":39,\"length\":39,\"time\":5000001,\"timestamp\":180000}\n"
            "{\"offset\":78,\"len");
  Configure(0, Kind::Media, path);
  m_config.captures[0].speed = 2;
  Apply();
  ASSERT_TRUE(Start(0));
  const auto packets = GetMany(3);
  ASSERT_THAT(packets, SizeIs(3));
  EXPECT_EQ(packets[0].timestamp, 90'000u);
  EXPECT_EQ(packets[1].timestamp, 180'000u);
  EXPECT_EQ(packets[2].timestamp, 180'000u) << "its line is cut off";
  EXPECT_EQ(packets[2].klv, Klv(15, 3));
  EXPECT_GE(packets[1].when, kPreRoll + std::chrono::milliseconds(500));
  EXPECT_EQ(HostRuntime_CaptureStats(0).damaged, 0u);
}

TEST_F(KlvFileTest, WithoutAClockItIsPlayedAsFastAsItIsTakenAndLosesNothing) {
  std::vector<Bytes> parts;
  for (size_t i = 0; i < 3'000; ++i) parts.push_back(KlvAt(1'000'000 * (i + 1), static_cast<uint8_t>(i)));
  parts.push_back(Bytes(7, 0x55));
  Configure(0, Kind::Media, Write(parts));
  m_config.captures[0].speed = 0;
  Apply();
  std::atomic<size_t> room{0};
  std::atomic<int> asked{0};
  HostRuntime_OnRoom([&] {
    ++asked;
    return room.load();
  });
  ASSERT_TRUE(Start(0));
  ASSERT_TRUE(Eventually([&] { return asked > 3; }));
  EXPECT_EQ(HostRuntime_CaptureStats(0).packets, 0u) << "nobody can take any";
  room = 16;
  std::vector<Packet> packets;
  while (packets.size() < 3'000 && Readable(10'000)) {
    EXPECT_LE(HostRuntime_CaptureStats(0).packets - HostRuntime_CaptureStats(0).taken, 2u) << "an eighth of the room";
    if (auto packet = Get()) packets.push_back(std::move(*packet));
  }
  HostRuntime_OnRoom({});
  ASSERT_THAT(packets, SizeIs(3'000));
  for (size_t i = 0; i < packets.size(); ++i) ASSERT_EQ(packets[i].klv, parts[i]) << i;
  ASSERT_TRUE(Eventually([] { return HostRuntime_CaptureState(0).phase == Phase::Ended; }));
  EXPECT_EQ(HostRuntime_CaptureStats(0).overflows, 0u);
  EXPECT_THAT(Texts("KLVCAPTURE"), Contains("Video input 0: 7 bytes of \"" + Folder() + "/flight.klv\" are no KLV."));
}

TEST_F(KlvFileTest, TimesThatNoClockHasDoNoHarm) {
  Configure(0, Kind::Media, Write({KlvAt(0, 1), KlvAt(INT64_MAX, 2), KlvAt(1, 3), KlvAt(UINT64_MAX, 4)}), true);
  ASSERT_TRUE(Start(0));
  EXPECT_THAT(GetMany(9), SizeIs(Ge(9u)));
}

// --- live streams ------------------------------------------------------------------------------------

class StreamTest : public MediaCaptureTest {
 protected:
  static constexpr USHORT kPort = 15'741;

  bool Listen() {
    Configure(0, Kind::Media, "udp://127.0.0.1:" + std::to_string(kPort));
    return Start(0);
  }
  // Returns the datagrams in which programs send a file: seven transport packets each.
  std::vector<Bytes> Datagrams(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    const Bytes all{std::istreambuf_iterator<char>(file), {}};
    std::vector<Bytes> datagrams;
    constexpr size_t kSize = 1'316;
    for (size_t at = 0; at < all.size(); at += kSize) {
      datagrams.emplace_back(all.begin() + static_cast<ptrdiff_t>(at),
                             all.begin() + static_cast<ptrdiff_t>(std::min(at + kSize, all.size())));
    }
    return datagrams;
  }
};

TEST_F(StreamTest, ATransportStreamInDatagramsIsRecognised) {
  ASSERT_TRUE(Listen());
  SendUdp(kPort, Datagrams(WriteMedia({{90'000, Klv(30, 1)}, {93'600, Klv(1'200, 2)}, {97'200, Klv(30, 3)}})));
  const auto packets = GetMany(3);
  ASSERT_THAT(packets, SizeIs(3));
  EXPECT_EQ(packets[1].klv, Klv(1'200, 2));
  EXPECT_EQ(packets[2].timestamp - packets[0].timestamp, 7'200u);
}

TEST_F(StreamTest, KlvInDatagramsGoesOnToo) {
  ASSERT_TRUE(Listen());
  Bytes two = Klv(30, 1);
  const Bytes second = Klv(40, 2);
  two.insert(two.end(), second.begin(), second.end());
  SendUdp(kPort, {two, Klv(5, 3)});
  const auto packets = GetMany(3);
  ASSERT_THAT(packets, SizeIs(3));
  EXPECT_EQ(packets[1].klv, second);
  EXPECT_EQ(packets[2].klv, Klv(5, 3));
}

TEST_F(StreamTest, WhatIsNeitherIsReportedOnceAndCounted) {
  m_config.moduleLevels["KLVCAPTURE"] = 4;
  ASSERT_TRUE(Listen());
  SendUdp(kPort, {Bytes(100, 0), Bytes(50, 1), Klv(5, 3)});
  ASSERT_THAT(GetMany(1), SizeIs(1));
  ASSERT_TRUE(Eventually([] { return HostRuntime_CaptureStats(0).damaged == 2; }));
  EXPECT_THAT(
      Texts("KLVCAPTURE"),
      ElementsAre("Video input 0: \"udp://127.0.0.1:15741\" brings datagrams that are neither a transport stream "
                  "nor KLV."));
}

TEST_F(StreamTest, AStreamThatBreaksAndReturnsIsReadAnew) {
  ASSERT_TRUE(Listen());
  const auto datagrams = Datagrams(WriteMedia({{90'000, Klv(30, 1)}, {93'600, Klv(30, 2)}}));
  SendUdp(kPort, datagrams);
  ASSERT_THAT(GetMany(2), SizeIs(2));
  Bytes noise(1'316, 0x33);
  for (size_t at = 0; at < noise.size(); at += 188) noise[at] = 0x47;
  SendUdp(kPort, std::vector<Bytes>(20, noise));
  SendUdp(kPort, datagrams);
  EXPECT_THAT(GetMany(2), SizeIs(2));
}

TEST_F(StreamTest, WhatAStreamLacksIsAStateUntilItIsThere) {
  Configure(1, Kind::Media, "tcp://user:secret@127.0.0.1:9");
  ASSERT_TRUE(Start(1));
  ASSERT_TRUE(Eventually([] { return !HostRuntime_CaptureState(1).fault.empty(); }));
  EXPECT_EQ(HostRuntime_CaptureState(1).fault, "cannot open tcp://127.0.0.1:9: Connection refused");
  EXPECT_EQ(HostRuntime_CaptureState(1).phase, Phase::Running);
  EXPECT_EQ(HostRuntime_CaptureState(4).phase, Phase::Stopped);
}

TEST_F(StreamTest, AnUrlThatCannotBeReceivedDoesNotStart) {
  Configure(0, Kind::Media, "udp://camera:5000");
  EXPECT_FALSE(Start(0));
  EXPECT_THAT(Texts("KLVCAPTURE").back(), HasSubstr("it is not udp://ADDRESS:PORT"));
  EXPECT_THAT(HostRuntime_MediaFault("udp://camera:5000"), HasSubstr("udp://ADDRESS:PORT"));
  EXPECT_EQ(HostRuntime_MediaFault("rtsp://camera/live"), "");
}

TEST_F(StreamTest, OneInputCanBeSetWithoutTheOthers) {
  Configure(0, Kind::Media, "udp://127.0.0.1:1");
  EXPECT_TRUE(HostRuntime_SetCapture(1, {Kind::Media, "a.klv", false, "", 0, 0, ""}));
  EXPECT_EQ(HostRuntime_Config().captures[0].path, "udp://127.0.0.1:1");
  EXPECT_EQ(HostRuntime_Config().captures[1].path, "a.klv");
  EXPECT_FALSE(HostRuntime_SetCapture(4, {}));
}

}  // namespace
