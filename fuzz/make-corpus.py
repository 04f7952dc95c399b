#!/usr/bin/env python3
"""Writes the seed corpora under corpus/<target>/: a few small inputs each, in the input
layout of the target's harness. Inputs kept from fuzzing runs live beside them."""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# Text lines: the room for a line, then the file.
put("text_line", "crlf", bytes([255]) + b"first\r\nsecond\r\nlast")
put("text_line", "short-room", bytes([3]) + b"abcdef\r\ngh\rij\n\r\n")
put("text_line", "ctrl-z", bytes([80]) + b"kept\r\nalso\x1a\r\nnot read\r\n")
put("text_line", "bare-lf", bytes([0]) + b"one\ntwo\r\r\n\r")
# Line ends and an over-long line across the reader's 4,096-byte buffer.
put("text_line", "buffer-edge", bytes([200]) + b"x" * 4095 + b"\r\n" + b"y" * 300 + b"\r" +
    b"z" * 3790 + b"\r\n\x1a")

# Banner: flags, archive name NUL description list NUL template.
LIST = (b"GAME.ZIP  A game\r\n  with a second line\r\n OTHER.ZIP\r\n"
        b"GAME.ZIP  Again\r\n\r\n  not stored\r\n")
put("banner", "plain", b"\x00GAME.ZIP\x00" + LIST + b"\x00Welcome\r\nto the board\r\n")
put("banner", "table", b"\x01GAME.ZIP\x00" + LIST +
    b"\x00Top\r\n  #description#  \r\n\t#DESCRIPTION#\r\nEnd")
put("banner", "no-entry", b"\x01NONE.ZIP\x00" + LIST + b"\x00#DESCRIPTION#\r\n")
put("banner", "many-lines", b"\x01BIG.ZIP\x00BIG.ZIP first\r\n" +
    b"".join(b"  line %03d %s\r\n" % (i, b"." * 60) for i in range(105)) +
    b"\x00#DESCRIPTION#\r\n" * 2)
put("banner", "no-list", b"\x03GAME.ZIP\x00" + LIST + b"\x00lf\nonly\x1aafter")


# CONFIG.RA: the four fields at their offsets.
def config(log_path, style, desc_dir, work_root, size=6331):
    block = bytearray(6331)
    for offset, text in ((1410, log_path), (3089, desc_dir), (3152, work_root)):
        block[offset] = len(text)
        block[offset + 1:offset + 1 + len(text)] = text
    block[1547] = style
    return bytes(block[:size])


put("config", "full", config(b"C:\\RA\\RA*n.LOG", 1, b"C:\\RA\\FID\\", b"C:\\CD\\"))
put("config", "short", config(b"*N*n**NN", 0, b"\\\\", b"C:\\WORK", size=3160))
put("config", "long-fields", config(b"L" * 255, 7, b"D" * 100 + b"\\", b"W" * 200))
put("config", "empty", b"")

# ZIP: a little-endian length of the new comment, the comment, then the archive.
def end_record(entries, cd_size, cd_offset, comment):
    return struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, entries, entries, cd_size, cd_offset,
                       len(comment)) + comment


def stored_zip(comment, padding=b""):
    name, data = b"A.TXT", b"hello"
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 10, 0, 0, 0, 0, 0x3610A686, len(data),
                        len(data), len(name), 0) + name + data
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 10, 0, 0, 0, 0, 0x3610A686,
                          len(data), len(data), len(name), 0, 0, 0, 0, 0, 0) + name
    return local + central + end_record(1, len(central), len(local), comment) + padding


def zip64_zip(comment):
    body = stored_zip(b"")
    cd_end = body.rfind(b"PK\x05\x06")
    local_size, cd_size = 40, cd_end - 40
    record = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, 1, 1, cd_size, local_size)
    locator = struct.pack("<IIQI", 0x07064B50, 0, cd_end, 1)
    return (body[:cd_end] + record + locator +
            end_record(0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, comment))


def zip_input(new_comment, archive):
    return struct.pack("<H", len(new_comment)) + new_comment + archive


put("zip", "simple", zip_input(b"New banner\r\n", stored_zip(b"old")))
put("zip", "empty-archive", zip_input(b"x", end_record(0, 0, 0, b"")))
put("zip", "padded", zip_input(b"", stored_zip(b"old comment", b"\x1a" + b"\x00" * 100)))
put("zip", "zip64", zip_input(b"64", zip64_zip(b"old")))
put("zip", "stub-in-front", zip_input(b"sfx", b"MZ stub" + stored_zip(b"")))
put("zip", "signature-in-comment", zip_input(b"PK\x05\x06", stored_zip(b"")))
EMPTY_END = end_record(0, 0, 0, b"")
put("zip", "end-record-ending-comment", zip_input(b"new", stored_zip(b"old " + EMPTY_END)))
put("zip", "two-archives", zip_input(b"new", stored_zip(b"") + stored_zip(b"")))
put("zip", "stopped-longer-write",
    zip_input(b"longer comment", stored_zip(b"long") + b"er comment"))
put("zip", "data-after", zip_input(b"a longer banner", stored_zip(b"old", b"trailer\x1a")))
put("zip", "archive-in-comment", zip_input(b"new", stored_zip(stored_zip(b""))))
# A move of the data after the comment, stopped with its copy and note at the end.
TRAILER = b"trailer\x00"
NOTE = b"\r\nKELVO: moving %08X bytes, CRC-32 %08X\r\n" % (len(TRAILER), zlib.crc32(TRAILER))
put("zip", "stopped-move",
    zip_input(b"new banner", stored_zip(b"old", TRAILER + b"new banner"[3:] + TRAILER + NOTE)))

# The board's settings file, as kelvo-node reads it.
put("settings", "example", b"# The board\nDOSDRIVE_C=/srv/bbs/c\nRA=C:\\RA\n\nPATH='C:\\KELVO'\n"
    b"COMSPEC=\"C:\\KELVO\\COMMAND.COM\"\n  # indented\nKELVO_BANNER_ROOT=C:\\TEMP\\KELVO\n")
put("settings", "dos-line-ends", b"RA=C:\\RA\r\nTZ=UTC\r\r\n\r\nLAST=no line feed")
put("settings", "typos", b"COMPSEC=x\nRa=y\nKELVO_PROGAM=z\nDOSDIRVE_C=/\nKELVOTMP=C:\\T\nA=b \t\n")
put("settings", "bad-line", b"A=1\nexport B=2\nC=3\n")
put("settings", "quotes", b"A=''\nB='\nC=\"x'\nD=\"\"\"\nE='a'b'\n")
