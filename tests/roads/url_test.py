#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Sources with a url: FFmpeg and GStreamer send, and every byte of KLV arrives as an independent walk finds it."""
import os
import pathlib
import socket
import struct
import subprocess
import threading

import harness
from harness import EndToEndTest, message, options, source, split_messages
from recipe import Recipe

HERE = pathlib.Path(__file__).parent
PICTURE = ("-re", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25")


def walk(path):
    """Returns the KLV of the transport stream's data track, found in the transport packets without any library."""
    data = path.read_bytes()
    units, track, maps = {}, None, set()
    for at in range(0, len(data), 188):
        packet = data[at:at + 188]
        pid = struct.unpack(">H", packet[1:3])[0] & 0x1FFF
        start, control = packet[1] & 0x40, packet[3] >> 4 & 3
        begin = 4 + (1 + packet[4] if control & 2 else 0)
        payload = packet[begin:] if control & 1 else b""
        if pid == 0 and start:
            maps.add(struct.unpack(">H", payload[11:13])[0] & 0x1FFF)
        elif pid in maps and start and b"KLVA" in payload:
            section = payload[1 + payload[0]:]
            at_stream = 12 + (struct.unpack(">H", section[10:12])[0] & 0xFFF)
            while section[at_stream] not in (0x06, 0x15):
                at_stream += 5 + (struct.unpack(">H", section[at_stream + 3:at_stream + 5])[0] & 0xFFF)
            track = struct.unpack(">H", section[at_stream + 1:at_stream + 3])[0] & 0x1FFF
        elif pid == track:
            if start:
                units.setdefault(pid, []).append(b"")
            if units.get(pid):
                units[pid][-1] += payload
    found = b""
    for unit in units.get(track, []):
        size = struct.unpack(">H", unit[4:6])[0]
        found += unit[9 + unit[8]:6 + size if size else None]
    return split_messages(found[found.index(harness.KEY[:4]):]) if found else []


class Url(EndToEndTest):
    def flight(self, duration=2):
        path = self.folder / "flight.ts"
        self.feed("ts", "--output", path, "--duration", duration, "--rate", "20")
        return path

    def ffmpeg(self, *arguments):
        return self.start("ffmpeg", "-v", "error", "-nostdin", *arguments, stdout=subprocess.DEVNULL,
                          stderr=self.output("ffmpeg.err"))

    def send_with_picture(self, *to):
        return self.ffmpeg("-re", "-i", self.folder / "flight.ts", *PICTURE, "-t", "3", "-map", "0", "-map", "1", "-c:d",
                           "copy", "-c:v", "mpeg2video", *to)

    def errors(self):
        return (self.folder / "encoder.err").read_text()

    def receive(self, url, *to, first=None):
        """Lets FFmpeg send the flight beside a picture, and returns what was delivered and the counts of the capture."""
        expected = walk(self.flight())
        self.assertEqual(len(expected), 40)
        self.encoder(f"[cam]\nurl = {url}\n", [15801] if url.startswith(("udp", "rtp")) else [], only_ipv6="//[" in url)
        if first:
            self.wait_for(lambda: first in self.errors(), f"the line: {first}")
        self.send_with_picture(*to)
        self.settle("cam", 40, 60)
        summary = self.stop()
        self.assertEqual(self.delivered("cam"), expected)
        self.assertEqual(source(summary, "cam")["bytes"], sum(map(len, expected)))
        return source(summary, "cam")["capture"]

    def test_a_transport_stream_of_a_group(self):
        counts = self.receive("udp://239.1.2.3:15801", "-f", "mpegts", "udp://239.1.2.3:15801?pkt_size=1316")
        self.assertEqual((counts["damaged"], counts["kernel_drops"]), (0, 0))

    def test_a_transport_stream_over_ipv6(self):
        self.receive("udp://[::1]:15801", "-f", "mpegts", "udp://[::1]:15801?pkt_size=1316")

    def test_a_transport_stream_in_rtp(self):
        counts = self.receive("rtp://:15801", "-f", "rtp_mpegts", "rtp://127.0.0.1:15801")
        self.assertEqual(counts["lost_packets"], 0)

    def test_http_once_the_server_is_there(self):
        url = "http://127.0.0.1:15802/live.ts"
        self.receive(url, "-f", "mpegts", "-listen", "1", url,
                     first=f"mdencoder: source cam waits: cannot open {url}: Connection refused\n")
        self.assertIn("mdencoder: source cam is open after ", self.errors())

    def test_tcp_and_its_end(self):
        self.receive("tcp://127.0.0.1:15803", "-f", "mpegts", "tcp://127.0.0.1:15803?listen=1")
        self.assertLessEqual(len([line for line in self.errors().splitlines() if "cam" in line]), 4)

    def test_srt(self):
        """SRT gives up what is on its way when the sender ends, so that the last messages may be missing."""
        expected = walk(self.flight(4))
        self.encoder("[cam]\nurl = srt://127.0.0.1:15804?passphrase=not-for-the-log\n")
        self.ffmpeg("-re", "-i", self.folder / "flight.ts", "-map", "0", "-c", "copy", "-f", "mpegts",
                    "srt://127.0.0.1:15804?mode=listener&passphrase=not-for-the-log")
        self.settle("cam", 40, 60)
        self.stop()
        got = self.delivered("cam")
        self.assertEqual(got, expected[:len(got)])
        self.assertNotIn("not-for-the-log", self.errors() + (self.folder / "host.log").read_text())

    def test_srt_that_waits_for_the_camera(self):
        expected = walk(self.flight(4))
        self.encoder("[cam]\nurl = srt://127.0.0.1:15834?mode=listener\n", [15834])
        self.ffmpeg("-re", "-i", self.folder / "flight.ts", "-map", "0", "-c", "copy", "-f", "mpegts",
                    "srt://127.0.0.1:15834")
        self.settle("cam", 40, 60)
        self.stop()
        got = self.delivered("cam")
        self.assertEqual(got, expected[:len(got)])

    def test_rtsp_from_gstreamers_server(self):
        expected = walk(self.flight(10))
        log = self.folder / "server.log"
        self.start("/usr/bin/python3", HERE / "rtsp_server.py", 15830, self.folder / "flight.ts",
                   stdout=self.output(log.name), stderr=self.output("server.err"))
        self.wait_for(lambda: "ready" in log.read_text(), "the server", 60)
        self.encoder("[cam]\nurl = rtsp://operator:not-for-the-log@127.0.0.1:15830/live\n"
                     "[none]\nurl = rtsp://127.0.0.1:15830/none\n")
        self.settle("cam", 40, 60)
        self.wait_for(lambda: "source none waits: cannot open rtsp://127.0.0.1:15830/none: Server returned 404"
                      in self.errors(), "the line", 60)
        self.stop()
        got = self.delivered("cam")
        self.assertEqual(got, expected[:len(got)])
        self.assertNotIn("not-for-the-log", self.errors() + (self.folder / "host.log").read_text())

    def send_klv_in_rtp(self):
        self.start("gst-launch-1.0", "-q", "filesrc", f"location={self.folder}/flight.ts", "!", "tsdemux", "!",
                   "meta/x-klv", "!", "rtpklvpay", "pt=96", "mtu=120", "!", "udpsink", "host=127.0.0.1", "port=15801",
                   "sync=true")

    def test_klv_in_rtp_with_a_session_description(self):
        expected = walk(self.flight())
        (self.folder / "camera.sdp").write_text(
            "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=camera\nc=IN IP4 127.0.0.1\nt=0 0\n"
            "m=application 15801 RTP/AVP 96\na=rtpmap:96 smpte336m/90000\n")
        self.encoder("[cam]\nurl = camera.sdp\n", [15801])
        self.send_klv_in_rtp()
        self.settle("cam", 40, 60)
        self.stop()
        self.assertEqual(self.delivered("cam"), expected)

    def test_klv_in_rtp_from_gstreamer(self):
        expected = walk(self.flight())
        self.encoder("[cam]\nurl = rtp://:15801\n", [15801])
        self.send_klv_in_rtp()
        self.settle("cam", 40, 60)
        summary = self.stop()
        self.assertEqual(self.delivered("cam"), expected)
        self.assertEqual(source(summary, "cam")["capture"]["incomplete"], 0)

    def test_a_stream_that_comes_to_a_source_of_datagrams_is_said_once(self):
        self.flight(2)
        self.encoder("[u]\ninput = udp\nport = 15801\n[v]\ninput = udp\nport = 15809\n", [15801, 15809])
        self.send_with_picture("-f", "mpegts", "udp://127.0.0.1:15801?pkt_size=1316")
        self.send_with_picture("-f", "rtp_mpegts", "rtp://127.0.0.1:15809")
        for name, what in (("u", "a transport stream,"), ("v", "a transport stream in RTP,")):
            self.wait_for(lambda: f"source {name} receives {what} which" in self.errors(), f"the line of {name}", 40)
        for process in self.processes[1:]:
            process.wait(timeout=60 * harness.SLOW)
        self.drain(15801, 15809)
        self.stop()
        self.assertEqual(self.errors().count(" receives "), 2)

    def test_files_as_fast_as_they_go_end_the_run_without_a_loss(self):
        expected = walk(self.flight(60))
        klv = [message((2, struct.pack(">Q", 1_000_000 * number))) for number in range(20_000)]
        (self.folder / "long.klv").write_bytes(b"".join(klv))
        self.encoder("[encoder]\nqueue = 64\n[ts]\nurl = flight.ts\nspeed = 0\n[klv]\nurl = long.klv\nspeed = 0\n")
        self.assertEqual(self.encoder_process.wait(timeout=120 * harness.SLOW), 0, self.errors())
        self.assertEqual(split_messages((self.folder / "ts.klv").read_bytes()), expected)
        self.assertEqual((self.folder / "klv.klv").read_bytes(), b"".join(klv))
        self.assertEqual(self.arrived("klv"), 20_000)
        self.assertIn('"ended_by": "played"', (self.folder / "summary.json").read_text())

    def capture(self, port, count, form):
        """Lets tcpdump capture what mdfeed sends to a port, and returns the payloads as they stand in the file."""
        path = self.folder / f"traffic.{form}"
        dump = self.start("tcpdump", "-i", "lo", "-U", "-w", path, "-c", count, "udp", "port", port,
                          stderr=self.output("tcpdump.err"))
        self.wait_for(lambda: "listening" in (self.folder / "tcpdump.err").read_text(), "tcpdump")
        recording = self.folder / "sent.klv"
        recording.write_bytes(b"".join(message((2, struct.pack(">Q", number)), (3, bytes(number % 90)))
                                       for number in range(count)))
        self.feed("klv", "--file", recording, "--rate", "500", "--udp", f"127.0.0.1:{port}")
        self.assertEqual(dump.wait(timeout=30 * harness.SLOW), 0)
        return split_messages(recording.read_bytes())

    def test_what_tcpdump_captured_is_received_again_without_a_loss(self):
        expected = self.capture(15811, 1000, "pcap")
        self.encoder("[encoder]\nqueue = 64\n[cap]\nurl = traffic.pcap\nfilter = udp port 15811\nspeed = 0\n"
                     "relay1 = 127.0.0.1:15812 ttl=follow\n[none]\nurl = traffic.pcap\nfilter = tcp\n")
        self.assertEqual(self.encoder_process.wait(timeout=60 * harness.SLOW), 0, self.errors())
        self.assertEqual(self.delivered("cap"), expected)
        self.assertIn("mdencoder: source cap: end of traffic.pcap, after 1000 datagrams\n",
                      self.errors().replace(f"{self.folder}/", ""))
        self.assertIn("after 0 datagrams", self.errors())

    def test_a_serial_line_behind_a_server(self):
        """A server of raw serial lines passes on what comes over a pseudo-terminal, goes, and comes back."""
        config = "[line]\ninput = serial\ndevice = tcp://127.0.0.1:15820\n"
        self.encoder(config + "[udp]\ninput = udp\nport = 15801\n", [15801])
        log = self.folder / "host.log"
        self.wait_for(lambda: "cannot be reached: Connection refused" in log.read_text(), "the line of the log")
        for count in (1, 2):
            line = self.folder / f"line{count}"
            recording = self.folder / f"sent{count}.klv"
            sent = [message((2, struct.pack(">Q", number)), (3, b"x" * 40)) for number in range(100)]
            recording.write_bytes(b"".join(sent))
            feed = self.start(options.feed, "klv", "--file", recording, "--rate", "100", "--pty", line,
                              stderr=subprocess.DEVNULL)
            self.wait_for(line.exists, "the pseudo-terminal")
            server = self.start("socat", "TCP-LISTEN:15820,reuseaddr", f"OPEN:{line},rawer")
            self.settle("line", 95 * count, 40)
            feed.wait(timeout=30 * harness.SLOW)
            server.terminate()
            server.wait()
            self.wait_for(lambda: log.read_text().count("is gone; waiting for it") == count, "the line's end", 40)
        summary = self.stop()
        got = self.delivered("line")
        self.assertTrue(set(got) <= set(sent))
        self.assertEqual(log.read_text().count("is connected."), 2)
        self.assertGreaterEqual(source(summary, "line")["messages"], 190)

    def test_hostile_peers_cost_a_line_and_disturb_nobody(self):
        """A server whose header never ends, one that says nothing, and one that sends noise."""
        server = socket.create_server(("127.0.0.1", 15805))
        self.addCleanup(server.close)
        stop = threading.Event()
        self.addCleanup(stop.set)

        def flood(connection):
            with connection:
                connection.settimeout(1)
                try:
                    connection.recv(4096)
                    connection.sendall(b"HTTP/1.1 200 OK\r\n")
                    while not stop.wait(0.005):
                        connection.sendall(b"X-More: " + b"y" * 1000 + b"\r\n")
                except OSError:
                    pass

        def serve():
            while not stop.is_set():
                try:
                    connection, _ = server.accept()
                except OSError:
                    return
                threading.Thread(target=flood, args=(connection,), daemon=True).start()

        threading.Thread(target=serve, daemon=True).start()
        silent = socket.create_server(("127.0.0.1", 15806))
        self.addCleanup(silent.close)
        self.flight(20)
        looks = [self.start(options.encoder, "decode", url, stdout=subprocess.DEVNULL, stderr=self.output(f"look{number}"))
                 for number, url in enumerate(("http://127.0.0.1:15805/x", "tcp://127.0.0.1:15806"))]
        self.encoder("[flood]\nurl = http://127.0.0.1:15805/x\n[silent]\nurl = tcp://127.0.0.1:15806\n"
                     "[noise]\nurl = udp://:15801\n[good]\nurl = flight.ts\nspeed = 0\n", [15801])
        for _ in range(50):
            harness.send(15801, b"\0" + os.urandom(499))  # a quarter of all first bytes could begin an RTP packet
        self.settle("good", 400)
        for name in ("flood", "silent"):
            self.wait_for(lambda: f"source {name} waits: cannot open" in self.errors(), f"the line of {name}", 40)
        for number, look in enumerate(looks):
            self.assertEqual(look.wait(timeout=40 * harness.SLOW), 1)
            self.assertRegex((self.folder / f"look{number}").read_text(), r"\Amdencoder: [^\n]*: nothing was received in time\n\Z")
        summary = self.stop()
        lines = [line for line in self.errors().splitlines() if "source flood" in line or "source silent" in line]
        self.assertEqual(len(lines), 2, lines)
        self.assertIn("no stream within 10 s", "".join(lines))
        self.assertEqual((self.folder / "host.log").read_text().count("neither a transport stream nor KLV"), 1)
        self.assertGreaterEqual(source(summary, "noise")["capture"]["damaged"], 40)
        self.assertEqual(source(summary, "good")["messages"], 400)

    def test_a_reload_changes_only_the_source_whose_url_differs(self):
        self.flight(2)
        config = "[stays]\nurl = udp://:15801\n[cam]\nurl = udp://:15807\n"
        self.encoder(config, [15801, 15807])
        (self.folder / "encoder.ini").write_text(
            config.replace("15807", "15808") + "[file]\nurl = flight.ts\nspeed = 0\n")
        self.encoder_process.send_signal(1)
        self.wait_for(lambda: "sources added 1, changed 1, removed 0, unchanged 1" in self.errors(), "the reload")
        self.wait_for(lambda: harness.udp_port_open(15808), "the new port")
        self.settle("file", 40)
        for port, name in ((15801, "stays"), (15808, "cam")):
            harness.send(port, message((2, bytes(8))))
            self.settle(name, 1)
        self.stop()

    def test_the_recipes_of_the_pages_work(self):
        for name, rows in (("docs/sources/transport_stream.md#1", 20), ("docs/sources/rtp.md#1", 20),
                           ("docs/sources/srt_rtsp.md#1", 20), ("docs/sources/recording.md#1", 15),
                           ("docs/sources/capture_file.md#1", 50), ("docs/sources/serial.md#1", 20)):
            with self.subTest(name=name):
                shown = Recipe(self, name).run_all().splitlines()
                self.assertGreaterEqual(sum(" ok " in line for line in shown), rows)
                self.tearDown()
                self.setUp()


harness.main()
