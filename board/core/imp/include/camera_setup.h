// Camera set-up of the two CSI ports: kernel driver modules of the selected
// cameras, the capture devices of the media library around the change, and
// the VISCA link of a block camera on port 0 with its capture-format poller.
//
// Every module command is an argument vector through the command runner;
// module files at the root go through the root prefix.
#pragma once

#include <cstddef>

namespace camset {
constexpr int PORTS = 2;
constexpr const char* BRIDGE_MODULE = "/mipi_bridge_drv.ko";
constexpr const char* GENERIC_MODULE = "/generic_drv.ko";
constexpr const char* MEDIA_MODULE = "imx8-media-dev.ko";
constexpr const char* UVC_MODULE = "uvcvideo";
constexpr const char* BLOCK_CAMERA_NAME = "sonyblock";  // catalogue name of the VISCA block camera
constexpr const char* VISCA_DEVICE = "/dev/ttymxc2";
constexpr const char* CAPTURE_DEVICE = "/dev/sonyb0";
constexpr const char* FORMAT_INQUIRY = "8109042472FF";     // video-format register
constexpr const char* FORMAT_WRITE = "8101042472";         // 81 01 04 24 72 0p 0q FF
constexpr const char* FORMAT_APPLY = "8101041903ff";       // sent after a format write
constexpr size_t FORMAT_WRITE_MIN_BYTES = 7;               // bytes 5 and 6 hold the code
constexpr int POLL_PASSES = 10;
constexpr int POLL_WAIT_MS = 500;
constexpr int QUERY_TIMEOUT_MS = 1000;
constexpr size_t REPLY_SIZE = 300;                         // reply buffers of sony_reply
}  // namespace camset

// Applies the current port selections (camera_setup csi1/csi2).
void setup_cameras();
// Undoes everything setup_cameras loaded (when it ever loaded something).
void term_cameras();
// 1: create the VISCA link on "/dev/ttymxc2"; its probe and the format poller
// run on the link's own thread, so the caller is not held. 0: stop a probe or
// the poller and destroy the link.
void sony_task_enable(int on);
// VISCA pass-through. `reply` holds camset::REPLY_SIZE bytes. 0 with the
// camera's answer text, -1 without a ready link, when the camera does not
// answer or the command is malformed.
int sony_reply(char* command, char* reply);
// Reprograms the block-camera capture device for a video-format code.
void set_sb_format(int format);
// Whether the VISCA link has finished probing and answers (for tests).
bool sony_link_ready();
