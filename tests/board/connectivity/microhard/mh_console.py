#!/usr/bin/env python3
"""A stand-in for the radio's telnet console, written from the console's
description alone: prompts "login:", "Password:", "UserDevice>", answers
"AT+MW..." lines with "OK" and query values, serves a status page and
interference-scan lines. Every line it gets is appended to the log file.

usage: mh_console.py CONTROL_JSON LOG_FILE ADDRESS [ADDRESS...]

The control file (re-read at every connection and line) holds:
  user, password         the login that is accepted
  login                  "normal" | "silent" | "repeat" | "drop" | "refuse"
  reply                  "normal" | "silent" | "late" | "drop" | "no_ok" | "garbage"
  late_ms                delay of a late reply
  values                 setting name -> value (e.g. "TXPOWER": "20")
  status                 the status page's lines (list of texts, each sent with "\r\n")
  scan                   the scan lines
  snr                    list of SNR texts served by successive status pages
  netid_reply            the network-id query's value (default: the stored id)
"""
import json
import os
import socket
import sys
import threading
import time

PROMPT = b"\r\nUserDevice> "
lock = threading.Lock()
state = {"values": {}, "snr_index": 0}


def control():
    try:
        with open(sys.argv[1]) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def log(line):
    with lock:
        with open(sys.argv[2], "a") as f:
            f.write(line + "\n")


def recv_line(conn, buf):
    while b"\n" not in buf[0]:
        data = conn.recv(4096)
        if not data:
            return None
        buf[0] += data
    line, _, rest = buf[0].partition(b"\n")
    buf[0] = rest
    return line.decode("latin-1").rstrip("\r")


def value(ctl, key, default):
    with lock:
        if key in state["values"]:
            return state["values"][key]
    return str(ctl.get("values", {}).get(key, default))


def answer(ctl, line):
    """The console's text for one command line (without the prompt)."""
    if "=" in line and line.startswith("AT+MW"):
        key, _, val = line[5:].partition("=")
        with lock:
            state["values"][key] = val
        return "OK"
    name = line[5:] if line.startswith("AT+MW") else line
    if line == "AT&W":
        return "OK"
    if name == "STATUS":
        lines = list(ctl.get("status", []))
        snrs = ctl.get("snr", [])
        if snrs:
            with lock:
                i = state["snr_index"]
                state["snr_index"] = i + 1
            lines.append("SNR (dB): " + str(snrs[min(i, len(snrs) - 1)]))
        return "\r\n".join(lines + ["OK"])
    if name == "INTFSCAN":
        return "\r\n".join(list(ctl.get("scan", [])) + ["OK"])
    if name == "BAND":
        return "Channel Bandwidth: Current : " + value(ctl, "BAND", "0") + "\r\nOK"
    if name == "MIMO":
        a, _, b = value(ctl, "MIMO", "0,0").partition(",")
        flag = lambda v: "+1" if v == "1" else "0"
        return "MIMO: Tx mode : " + flag(a) + " Rx mode : " + flag(b) + "\r\nOK"
    if name == "NETWORKID":
        return "Network ID : " + str(ctl.get("netid_reply", value(ctl, "NETWORKID", "net_1"))) + "\r\nOK"
    if name in ("SNR", "RSSI", "NOISEFLOOR"):
        return name + "=" + value(ctl, name, "-90" if name != "SNR" else "30") + "\r\nOK"
    if name in ("RADIO", "DISTANCE", "TXPOWER", "FREQ2400", "VMODE", "VRATE", "MCASTRT"):
        return name.title() + " : " + value(ctl, name, "1") + "\r\nOK"
    return "ERROR"


def serve(conn):
    buf = [b""]
    ctl = control()
    mode = ctl.get("login", "normal")
    try:
        if mode == "silent":
            while conn.recv(4096):
                pass
            return
        while True:
            conn.sendall(b"\r\nlogin: ")
            user = recv_line(conn, buf)
            if user is None:
                return
            log("user:" + user)
            if mode == "drop":
                return
            if mode == "repeat":
                continue
            conn.sendall(b"Password: ")
            password = recv_line(conn, buf)
            if password is None:
                return
            log("password-line")
            if mode != "refuse" and user == ctl.get("user", "admin") and password == ctl.get("password", "secret"):
                break
            conn.sendall(b"\r\nLogin incorrect\r\n")
        conn.sendall(PROMPT)
        while True:
            line = recv_line(conn, buf)
            if line is None:
                return
            log(line)
            if line == "":
                conn.sendall(PROMPT)
                continue
            if line == "AT+MSREB":
                return
            ctl = control()
            reply = ctl.get("reply", "normal")
            if reply == "silent":
                continue
            if reply == "drop":
                return
            if reply == "late":
                time.sleep(ctl.get("late_ms", 2000) / 1000.0)
            text = answer(ctl, line)
            if reply == "no_ok":
                text = text.replace("OK", "ERROR")
            if reply == "garbage":
                text = "nothing to read here\r\nOK"
            conn.sendall((line + "\r\n" + text).encode("latin-1") + PROMPT)
    except OSError:
        pass
    finally:
        conn.close()


def bind(address):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((address, 23))
    s.listen(16)
    return s


def listen(s):
    while True:
        conn, _ = s.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def main():
    threads = [threading.Thread(target=listen, args=(bind(a),), daemon=True) for a in sys.argv[3:]]
    for t in threads:
        t.start()
    open(sys.argv[2] + ".ready", "w").close()
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
