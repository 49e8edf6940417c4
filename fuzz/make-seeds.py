#!/usr/bin/env python3
"""Writes the committed seed corpus (corpus/<target>/): valid messages and rows, and their edges.
Run from anywhere; existing seeds of the same name are overwritten."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# Service protocol: one receive of a client message.
HELLO = b"tavROUI Client Hello"
CMD = b"tavROUI Client CMD: "
protocol = {
    "hello": HELLO,
    "hello-trailing": HELLO + b"\r\n and more",
    "hello-short": HELLO[:-1],
    "hello-4095": HELLO + b"x" * (4095 - len(HELLO)),
    "cmd-prefix-only": CMD,
    "pace": CMD + b"PACE#Reader 0#6#0",
    "pace-can-256": CMD + b"PACE#Reader 0#256#0",
    "pace-can-257": CMD + b"PACE#Reader 0#257#0",
    "pace-can-0-default": CMD + b"PACE#Reader 0#0#3",
    "pace-failures-negative": CMD + b"PACE#Reader 0#6#-1",
    "pace-int-max": CMD + b"PACE#R#2147483648#2147483647",
    "pace-int-min": CMD + b"PACE#R#-2147483649#0",
    "pace-int-spaces": CMD + b"PACE#R# \t+6#  0",
    "pace-int-long": CMD + b"PACE#R#99999999999999999999#0",
    "pace-extra-fields": CMD + b"PACE#Reader 0#6#0#extra#more",
    "pace-separators": CMD + b"###PACE###Reader 0###6###0###",
    "pace-missing-field": CMD + b"PACE#Reader 0#6",
    "pace-lowercase": CMD + b"pace#Reader 0#6#0",
    "pace-utf8-reader": CMD + "PACE#Lector ĂÎȘ 0#6#0".encode("utf-8"),
    "cache": CMD + b"CACHE#Reader 0#123456",
    "cache-missing-can": CMD + b"CACHE#Reader 0",
    "cache-nul-in-can": CMD + b"CACHE#Reader 0#12\x003456",
    "cache-4095": CMD + b"CACHE#R#" + b"1" * (4095 - len(CMD) - 8),
    "cache-4096": CMD + b"CACHE#R#" + b"1" * (4096 - len(CMD) - 8),
}
for name, data in protocol.items():
    write("protocol", name, data)


# Agent card-type rules: the length-prefixed layout described in CardRulesFuzz.cpp.
BASE = "Microsoft Base Smart Card Crypto Provider"
KSP = "Microsoft Smart Card Key Storage Provider"
ATR = bytes.fromhex("3B8F800180318065B0850300EF120FFF82")


def units(text):
    return text.encode("utf-16-le")


def row(card=ATR, registered=ATR, mask=b"\xff" * len(ATR), provider=units(BASE + "\0"),
        minidriver=units("tavRoMD.dll\0"), prov_name=BASE, spec=2, cch=260, reader="Reader 0", key="Auth",
        description=None, instance=(0, 0, 0)):
    data = bytes([len(card)]) + card
    data += bytes([len(registered)]) + registered + mask
    data += struct.pack("<H", len(provider) // 2) + provider
    data += struct.pack("<H", len(minidriver) // 2) + minidriver
    data += bytes([len(prov_name)]) + units(prov_name)
    data += struct.pack("<I", spec)
    data += struct.pack("<H", cch)
    data += bytes([len(reader)]) + units(reader)
    data += bytes([len(key)]) + units(key)
    if description is not None:
        data += bytes([len(description)]) + units(description)
        data += struct.pack("<IIQ", *instance)
    return data


masked = bytes(b & 0xF0 for b in ATR)
MARK = "tavRoCertProp session=1 process=1234 started=01DD8AC0D4D98B8C"
card_rules = {
    "registered": row(),
    "masked-nibbles": row(registered=masked, mask=b"\xf0" * len(ATR)),
    "card-longer": row(card=ATR + b"\x00"),
    "atr-36": row(card=b"\x3b" * 36, registered=b"\x3b" * 36, mask=b"\xff" * 36),
    "atr-37": row(card=b"\x3b" * 37, registered=b"\x3b" * 37, mask=b"\xff" * 37),
    "provider-trailing-text": row(provider=units(BASE + "\0junk")),
    "provider-unterminated": row(provider=units(BASE)),
    "provider-ksp": row(provider=units(KSP + "\0"), prov_name=KSP, spec=0),
    "minidriver-path-upper": row(minidriver=units("C:\\Windows\\System32\\TAVROMD.DLL\0")),
    "minidriver-suffix": row(minidriver=units("tavRoMD.dll.bak\0")),
    "minidriver-unterminated": row(minidriver=units("tavRoMD.dll")),
    "legacy-key-exchange": row(spec=1),
    "legacy-key-other": row(spec=0xFFFFFFFF, prov_name="Other Provider"),
    "keypath-fits": row(reader="R" * (260 - 5 - 4 - 1), key="Auth"),
    "keypath-one-over": row(reader="R" * (260 - 5 - 4), key="Auth"),
    "keypath-tiny-buffer": row(cch=5, reader="", key=""),
    "mark": row(description=MARK, instance=(1, 1234, 0x01DD8AC0D4D98B8C)),
    "mark-with-nul": row(description=MARK + "\0"),
    "mark-leading-zero": row(description=MARK.replace("session=1", "session=01")),
    "mark-lower-hex": row(description=MARK.replace("DD8AC", "dd8ac")),
    "mark-max": row(description="tavRoCertProp session=4294967295 process=4294967295 started=FFFFFFFFFFFFFFFF",
                    instance=(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFFFFFFFFFF)),
    "mark-over-max": row(description="tavRoCertProp session=4294967296 process=1 started=0000000000000000"),
}
for name, data in card_rules.items():
    write("card_rules", name, data)
