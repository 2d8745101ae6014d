#!/usr/bin/env python3
"""Independent readers of a GigE Vision camera for the simulator tests.

  gige_reader.py camera <vendor> <frames>
      finds the camera of <vendor> through aravis (GObject introspection),
      prints its identity, features and <frames> frames as JSON lines.
  gige_reader.py gvsp <port> <frames>
      a plain UDP listener on 127.0.0.1:<port> that parses GVSP packets
      (leader, payload, trailer) and prints each complete frame as JSON.
"""
import json
import socket
import struct
import sys
import time


def camera(vendor, frames):
    import gi
    gi.require_version("Aravis", "0.8")
    from gi.repository import Aravis

    device_id = None
    deadline = time.time() + 60
    while device_id is None and time.time() < deadline:
        Aravis.update_device_list()
        for i in range(Aravis.get_n_devices()):
            if Aravis.get_device_vendor(i) == vendor:
                device_id = Aravis.get_device_id(i)
        if device_id is None:
            time.sleep(0.2)
    if device_id is None:
        print(json.dumps({"error": "no camera"}))
        return 1
    cam = Aravis.Camera.new(device_id)
    dev = cam.get_device()
    ident = {"id": device_id}
    for f in ("DeviceVendorName", "DeviceModelName", "DeviceVersion", "DeviceID"):
        ident[f] = dev.get_string_feature_value(f)
    ident["Width"] = dev.get_integer_feature_value("Width")
    ident["Height"] = dev.get_integer_feature_value("Height")
    ident["WidthBounds"] = list(dev.get_integer_feature_bounds("Width"))
    ident["WidthInc"] = dev.get_integer_feature_increment("Width")
    ident["HeightBounds"] = list(dev.get_integer_feature_bounds("Height"))
    ident["PixelFormat"] = dev.get_string_feature_value("PixelFormat")
    ident["PixelFormats"] = list(cam.dup_available_pixel_formats_as_strings())
    ident["FrameInterval"] = dev.get_float_feature_value("FrameInterval")
    ident["FrameIntervalBounds"] = list(dev.get_float_feature_bounds("FrameInterval"))
    print(json.dumps({"identity": ident}), flush=True)

    stream = cam.create_stream(None, None)
    payload = cam.get_payload()
    for _ in range(8):
        stream.push_buffer(Aravis.Buffer.new_allocate(payload))
    cam.start_acquisition()
    got = 0
    deadline = time.time() + 60
    while got < frames and time.time() < deadline:
        buf = stream.timeout_pop_buffer(1000000)
        if buf is None:
            continue
        if buf.get_status() == Aravis.BufferStatus.SUCCESS:
            data = buf.get_data()
            print(json.dumps({"frame": buf.get_frame_id(), "width": buf.get_image_width(),
                              "height": buf.get_image_height(), "format": buf.get_image_pixel_format(),
                              "bytes": len(data)}), flush=True)
            got += 1
        stream.push_buffer(buf)
    cam.stop_acquisition()
    return 0 if got == frames else 1


def gvsp(port, frames):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    s.bind(("127.0.0.1", port))
    s.settimeout(30)
    print(json.dumps({"listening": port}), flush=True)
    cur = None
    done = 0
    while done < frames:
        try:
            pkt = s.recv(65536)
        except socket.timeout:
            return 1
        if len(pkt) < 8:
            continue
        status, block_id, fmt_and_id = struct.unpack(">HHI", pkt[:8])
        fmt = fmt_and_id >> 24
        if fmt == 1 and len(pkt) >= 36:  # leader: reserved, payload type, timestamp, format, size
            _, ptype, ts, pixfmt, w, h = struct.unpack(">HHQIII", pkt[8:32])
            cur = {"block": block_id, "type": ptype, "format": pixfmt, "width": w, "height": h, "bytes": 0,
                   "packets": 0, "t": time.monotonic()}
        elif fmt == 3 and cur is not None and block_id == cur["block"]:
            cur["bytes"] += len(pkt) - 8
            cur["packets"] += 1
        elif fmt == 2 and cur is not None and block_id == cur["block"]:
            print(json.dumps(cur), flush=True)
            cur = None
            done += 1
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "camera":
        sys.exit(camera(sys.argv[2], int(sys.argv[3])))
    sys.exit(gvsp(int(sys.argv[2]), int(sys.argv[3])))
