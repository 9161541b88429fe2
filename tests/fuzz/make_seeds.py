#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets below (tests/fuzz/<target>/seeds/)
from valid forms, the byte-exact examples the tests use.  Run it after
changing a form; the seeds are kept in the tree.  The other targets' seeds
are files kept as they are."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def be32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def write(target, name, data):
    d = os.path.join(HERE, target, "seeds")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# ---- descriptors and startpoints (format 1) --------------------------------

def descriptor(pid, host, entries):
    """pid, host name, then {type, length, data} entries, big-endian."""
    d = be32(pid) + host + b"\0"
    for ptype, data in entries:
        d += struct.pack(">HH", ptype, len(data)) + data
    return d


def tcp_entry(port, host=b""):
    return (1, b"\0\0" + struct.pack(">H", port) + host + b"\0")


def startpoint(desc, endpoint_id=7, liba=b"\x0a\x0b\x0c\x0d", copy_locally=1,
               destroy_locally=1):
    """Transfer form: null flag, endpoint id, 3 flag bytes, liba, descriptor."""
    return (be32(0) + be32(endpoint_id) + bytes([copy_locally, destroy_locally, 0]) +
            be32(len(liba)) + liba + be32(len(desc)) + desc)


NULL_STARTPOINT = be32(1)
TCP_DESC = descriptor(4242, b"peerhost", [tcp_entry(10000)])
TCP_DESC_ENTRY_HOST = descriptor(4243, b"peerhost", [tcp_entry(10001, b"127.0.0.1")])
UNKNOWN_DESC = descriptor(4244, b"peerhost", [(77, b"\1\2\3\4\5")])
SP_TCP = startpoint(TCP_DESC)


def seeds_startpoint_transfer():
    t = "startpoint_transfer"
    write(t, "null", b"\x01" + NULL_STARTPOINT)
    write(t, "tcp", b"\x01" + SP_TCP)
    write(t, "tcp_entry_host", b"\x01" + startpoint(TCP_DESC_ENTRY_HOST, copy_locally=0))
    write(t, "long_liba", b"\x01" + startpoint(TCP_DESC, liba=bytes(range(20))))
    write(t, "unknown_protocol", b"\x01" + startpoint(UNKNOWN_DESC))
    write(t, "two", b"\x81" + SP_TCP + NULL_STARTPOINT)
    # format 0 (little-endian, 4-byte long)
    le = (struct.pack("<I", 0) + struct.pack("<I", 7) + b"\1\1\0" + struct.pack("<I", 4) +
          b"\x0a\x0b\x0c\x0d" + struct.pack("<I", len(TCP_DESC)) + TCP_DESC)
    write(t, "format0", b"\x00" + le)


def seeds_split_url():
    t = "split_url"
    for name, url in [("plain", b"x-plait://host:10000/"),
                      ("specifiers", b"x-plait://host.example:1234/a/b\\/c/"),
                      ("no_slash", b"x-plait://127.0.0.1:65535"),
                      ("wrapping_port", b"x-plait://h:999999999/x//"),
                      ("empty_host", b"x-plait://:1/")]:
        write(t, name, url)


# ---- runtime messages -------------------------------------------------------

def message(handler, data, liba=b"\0\0\0\0"):
    """A format-1 message: format byte, length, liba, flags with one pad
    byte, handler id, data (a 16-byte header for a 4-byte liba)."""
    head = b"\x01" + be32(0) + bytes([len(liba)]) + liba
    pad = (8 - (len(head) + 5) % 8) % 8
    body = bytes([pad]) + b"\0" * pad + be32(handler) + data
    return b"\x01" + be32(len(head) + len(body)) + head[5:] + body


def message_format0(handler, data, liba=b"\0\0\0\0"):
    head_len = 1 + 4 + 1 + len(liba)
    pad = (8 - (head_len + 5) % 8) % 8
    body = bytes([pad]) + b"\0" * pad + struct.pack("<i", handler) + data
    return b"\x00" + struct.pack("<I", head_len + len(body)) + bytes([len(liba)]) + liba + body


def seeds_buffer_dispatch():
    t = "buffer_dispatch"
    values = [("float", struct.pack(">ff", 1.5, -0.25)), ("double", struct.pack(">d", 3.0)),
              ("short", struct.pack(">hh", -2, 7)), ("u_short", struct.pack(">H", 65535)),
              ("int", struct.pack(">ii", -1, 1 << 30)), ("u_int", struct.pack(">I", 4000000000)),
              ("long", struct.pack(">i", -5)), ("u_long", struct.pack(">I", 5)),
              ("char", b"text\0"), ("u_char", b"\xff\x00"), ("byte", bytes(range(9)))]
    for handler, (name, data) in enumerate(values):
        write(t, "%02d_%s" % (handler, name), message(handler, data))
    write(t, "11_startpoints", message(11, SP_TCP + NULL_STARTPOINT))
    write(t, "12_threaded", message(12, struct.pack(">ii", 1, 2)))
    write(t, "unknown_handler", message(99, be32(3)))
    write(t, "copy_service", message(-1, be32(0)))
    # Copy requests whose reply startpoint names a host no look-up finds:
    # the reply's connect fails on the resolver thread while the request's
    # startpoint is let go; one read again reaches its host anew.
    for name, host, pid in [("copy_service_unknown_host", b"09*.0.0.1", 4245),
                            ("copy_service_unknown_host_again", b"09*.0.0.1", 4245),
                            ("copy_service_unknown_host_other_process", b"09*.0.0.1", 4246),
                            ("copy_service_malformed_address", b"125.0..0", 4247)]:
        write(t, name, message(-1, startpoint(descriptor(pid, host, [tcp_entry(10002)]))))
    write(t, "format0_int", message_format0(4, struct.pack("<ii", -1, 2)))
    write(t, "long_liba", message(4, be32(1), liba=bytes(12)))
    # format 3: 8-byte long
    write(t, "format3_u_long", b"\x03" + struct.pack(">Q", 28) + b"\x04" + b"\0" * 4 +
          b"\x01\x00" + struct.pack(">i", 7) + struct.pack(">Q", 9))


def seeds_tcp_incoming():
    t = "tcp_incoming"
    ints = message(4, struct.pack(">ii", 1, 2))
    write(t, "one_message_and_notice", ints + b"\x80")
    write(t, "three_messages_and_notice",
          ints + message(11, SP_TCP + NULL_STARTPOINT) + message(99, be32(3)) + b"\x80")
    write(t, "notice_only", b"\x80")
    write(t, "long_message", message(10, bytes(i % 251 for i in range(10000))) + b"\x80")
    write(t, "format0_message", message_format0(4, struct.pack("<ii", 1, 2)) + b"\x80")
    # A message longer than those always read at once, counted in the room
    # of partial messages as its bytes arrive, then a short one.
    write(t, "long_message_then_short",
          message(10, bytes(i % 253 for i in range(70000))) + ints + b"\x80")


def attach_request(url):
    """Format byte, int m (bytes that follow), int URL length, the URL."""
    return b"\x01" + be32(4 + len(url)) + be32(len(url)) + url


def seeds_attach_accept():
    t = "attach_accept"
    write(t, "request", attach_request(b"x-plait://peerhost:10000/"))
    write(t, "request_specifiers", attach_request(b"x-plait://peerhost:10000/a/b"))
    write(t, "format0_request", b"\x00" + struct.pack("<ii", 4 + 5, 5) + b"x-pla")


def seeds_attach_reply():
    t = "attach_reply"
    write(t, "accepted", b"\x01" + be32(4 + len(SP_TCP)) + be32(0) + SP_TCP)
    write(t, "refused", b"\x01" + be32(4) + struct.pack(">i", -3))
    write(t, "accepted_without_startpoint", b"\x01" + be32(8) + be32(0) + NULL_STARTPOINT)


def seeds_rdb_file():
    t = "rdb_file"
    write(t, "records", b"# hosts\n\nhostA:hostB tcp_interface=h1 udp_interface=u1\n"
          b"hostC tcp_interface=\"quoted value\" other=x\n")
    write(t, "continuations", b"hostA \\\ntcp_interface=h2\nhostC:\\\nhostD tcp_interface=h3 \\\n"
          b"more=yes\n")
    write(t, "open_quote", b"hostE a=\"one two three\n")
    write(t, "no_attributes_last_line", b"hostF\nhostF tcp_interface=h4")


def seeds_keystore_load():
    t = "keystore_load"
    meta = b"5 1700000000.5 1700000001.25 4 META"
    sep = b"@@\n"
    # bits: meta, data, tmp meta, tmp data, save meta, save data
    write(t, "sound_key", b"\x03" + meta + sep + b"hello")
    write(t, "empty_value", b"\x03" + b"0 1.0 2.0 0 " + sep)
    write(t, "commit_before_rename", b"\x0f" + meta + sep + b"hello" + sep +
          b"6 1700000002.5 1700000003.25 0 " + sep + b"hello!")
    write(t, "commit_after_data_rename", b"\x37" + meta + sep + b"hello!" + sep +
          b"6 1700000002.5 1700000003.25 0 " + sep + meta + sep + b"hello")
    write(t, "saved_files_only", b"\x30" + meta + sep + b"hello")
    write(t, "short_data_file", b"\x03" + b"100 1.0 2.0 0 " + sep + b"short")


# ---- broker messages (kind byte, format byte, body) ---------------------------

def seeds_hailing_handlers():
    """Handler id in the low bits, 0x10 for big-endian; bodies as the codecs
    write them (peers named by the startpoints are never listening)."""
    t = "hailing_handlers"
    url = text_field(b"x-plait://127.0.0.1:9/")
    sp = startpoint(descriptor(4242, b"127.0.0.1", [tcp_entry(9, b"127.0.0.1")]))
    write(t, "00_bundle_creation", b"\x10" + url + be32(1001) + sp)
    write(t, "01_bundle_creation_reply", b"\x11" + be32(1001) + be32(2002) + url)
    write(t, "02_text", b"\x12" + text_field(b"hello"))
    write(t, "03_create_new_channel", b"\x13" + be32(2002) + be32(3003) + sp + be32(1))
    write(t, "04_create_reply_new_channel", b"\x14" + be32(1001) + be32(3003) + be32(4004) + sp)
    write(t, "12_delete_remote_standard_channel", b"\x1c" + be32(2002) + be32(4004))
    write(t, "13_delete_remote_standard_bundle", b"\x1d" + be32(2002))
    write(t, "14_health_pulse", b"\x1e\0")
    write(t, "02_text_format0", b"\x02" + text_field(b"little"))
    write(t, "unknown_id", b"\x90" + be32(1))


def text_field(t):
    return t + b"\0" * (256 - len(t))


def seeds_qorl_wire():
    t = "qorl_wire"
    url = text_field(b"x-plait://peerhost:10000/")
    write(t, "0_bundle_creation", b"\0\1" + url + be32(1001) + SP_TCP)
    write(t, "1_bundle_creation_reply", b"\1\1" + be32(1001) + be32(2002) + url)
    write(t, "2_text", b"\2\1" + text_field(b"Hello over the hailing channel"))
    write(t, "3_create_new_channel", b"\3\1" + be32(2002) + be32(3003) + SP_TCP + be32(1))
    write(t, "4_create_reply_new_channel", b"\4\1" + be32(1001) + be32(3003) + be32(4004) + SP_TCP)
    write(t, "5_delete_remote_standard_channel", b"\5\1" + be32(2002) + be32(4004))
    write(t, "5_format0", b"\5\0" + struct.pack("<ii", 2002, 4004))
    write(t, "6_delete_remote_standard_bundle", b"\6\1" + be32(2002))
    write(t, "7_health_pulse", b"\7\1" + b"\0")
    # remote key call: reply startpoint, "%i" bundle id, "%vc" count 16 and the digest
    write(t, "8_remote_key_call", b"\x08\1" + SP_TCP + be32(2002) + be32(16) + bytes(range(16)))


for f in list(globals()):
    if f.startswith("seeds_"):
        globals()[f]()
