// Every group class of the store as a table: key, field, type, default, in the
// order the keys are read and written. Only the rules that a table cannot say
// are written out below the tables.
#include "merid_cfg/merid_cfg_groups.h"

#include "merid_cfg_build.h"
#include "merid_cfg_table.h"

namespace {

const cfg_key kVideo[] = {
    KI(videoCfg, framerate, 0),      KI(videoCfg, fps, 30),          KI(videoCfg, encode_mode, 1),
    KI(videoCfg, bitrate, 500),      KI(videoCfg, gop, 30),          KI(videoCfg, codec, 1),
    KI(videoCfg, mode_scale, 0),     KI(videoCfg, dest_w, 720),      KI(videoCfg, dest_h, 480),
    KI(videoCfg, jb_mode, 0),        KI(videoCfg, jb_bitrate, 2000), KI(videoCfg, jb_size, 30),
    KI(videoCfg, cap2mem_enable, 0), KI(videoCfg, cap2mem_wait, 0),  KI(videoCfg, cap2mem_wait_ms, 100),
};

const cfg_key kStream[] = {
    KI(streamCfg, auto_operation, 0), KS(streamCfg, dstip, "192.168.0.1"), KI(streamCfg, dstport, 1235),
    KI(streamCfg, protocol, 2),       KI(streamCfg, mode, 0),              KS(streamCfg, url, "udp://@:1234"),
    KI(streamCfg, video_src, 0),      KI(streamCfg, audio, -1),            KI(streamCfg, data, -1),
};

const cfg_key kMtuMux[] = {KI(MtuMuxCfg, enable_mtu, 0), KI(MtuMuxCfg, mtu, 1418)};

const cfg_key kRecord[] = {
    KI(recordCfg, enable_low_record, 1), KI(recordCfg, enable_encrypt_record, 0),
    KI(recordCfg, enable_to_delete_file, 0), KI(recordCfg, days_to_del_file, 1),
    KI(recordCfg, disk_full_option, 0), KI(recordCfg, split_mode, 1),
    KI(recordCfg, split_time_min, 1), KI(recordCfg, split_size_mb, 1024),
};
// The file lists the age limit before its switch; the other keys in table order.
const cfg_key kRecordWrite[] = {
    kRecord[0], kRecord[1], kRecord[3], kRecord[2], kRecord[4], kRecord[5], kRecord[6], kRecord[7],
};

const cfg_key kAudio[] = {
    KI(audioSetupCfg, codec_format, 5), KI(audioSetupCfg, sample_rate, 1),   KI(audioSetupCfg, bitrate, 4),
    KI(audioSetupCfg, channel_mode, 1), KI(audioSetupCfg, bit_depth, 1),     KI(audioSetupCfg, analog_gain, 40),
    KI(audioSetupCfg, digital_gain, 40), KI(audioSetupCfg, mixer_gain, 0),  KI(audioSetupCfg, input, 1),
};

const cfg_key kAiEncode[] = {
    KI(AIEncodeCfg, bg_quality, 50),
    KI(AIEncodeCfg, bg_mode, 1),
    KI(AIEncodeCfg, bg_start, 1),
    KI(AIEncodeCfg, fg_quality, 50),
    KI(AIEncodeCfg, fg_frame_rate, 30),
    KI(AIEncodeCfg, bg_frame_rate, 30),
    KI(AIEncodeCfg, fg_bitrate, 300),
    KI(AIEncodeCfg, bg_bitrate, 5000),
    KI(AIEncodeCfg, mux, 0),
    KI(AIEncodeCfg, model_index, 0),
    KI(AIEncodeCfg, track_fps, 0),
    KI(AIEncodeCfg, send_bg_duration_seconds, 5),
    KI(AIEncodeCfg, send_bg_each_minute, 5),
    KI(AIEncodeCfg, record_to_disk, 0),
    KI(AIEncodeCfg, enable_jitter_buffer, 0),
    KI(AIEncodeCfg, jitter_buffer_bitrate, 300),
    KI(AIEncodeCfg, jitter_buffer_delay, 30),
    KS(AIEncodeCfg, model_name, "all"),
};

const cfg_key kOverlay[] = {KI(overlayCfg, enable, 1), KI(overlayCfg, position, 1), KI(overlayCfg, color, 0),
                            KI(overlayCfg, font_size, 0)};
const cfg_key kImageCapture[] = {KI(imageCaptureCfg, mode, 0), KI(imageCaptureCfg, interval, 1),
                                 KI(imageCaptureCfg, quality, 1)};
const cfg_key kVmd[] = {
    KI(VMDCfg, enable, 0),       KI(VMDCfg, size_sens, 10), KI(VMDCfg, motion_sens, 15), KI(VMDCfg, frm_distance, 5),
    KI(VMDCfg, start_act, 30),   KI(VMDCfg, stop_act, 60),  KI(VMDCfg, show_rect, 0),
};
const cfg_key kConvert[] = {KI(convertCfg, enable, 0)};
const cfg_key kDynBitrate[] = {KI(DynBitrateCellCfg, mode, 0)};
const cfg_key kOnvif[] = {KI(onvifCfg, enable, 1)};
const cfg_key kPublicKey[] = {KS(publicKeyCfg, file_name, "public_key.pem")};
const cfg_key kRtsp[] = {
    KI(rtspParamsCfg, mode, 1), KI(rtspParamsCfg, port, 554), KI(rtspParamsCfg, auth, 0),
    KS(rtspParamsCfg, user, "admin"), KS(rtspParamsCfg, pass, MERID_CFG_DEFAULT_RTSP_PASS),
};

// Defaults of interfaces 1, 2 and 4; interfaces 0 and 3 are set in the constructor.
const cfg_key kNetwork[] = {
    KI(networkCfg, bridge, 0),  KI(networkCfg, net_interface, 0), KI(networkCfg, net_type, 1),
    KI(networkCfg, net_enable, 0), KI(networkCfg, net_mode, 1),   KS(networkCfg, ip_address, ""),
    KS(networkCfg, mask_address, "255.255.255.0"), KS(networkCfg, gateway_address, ""),
    KS(networkCfg, subnet, ""), KS(networkCfg, range_min, ""),    KS(networkCfg, range_max, ""),
};
const cfg_key kMtu[] = {KI(mtuCfg, enable, 0), KI(mtuCfg, mtu, 1500)};
const cfg_key kCellular[] = {
    KI(cellularCfg, enable, 0), KI(cellularCfg, select_cel_net, 0), KI(cellularCfg, is_disable_eth, 0),
    KI(cellularCfg, is_select_bands, 0), KI(cellularCfg, enable_all_bands_if_fail, 1),
};
const cfg_key kWifi[] = {
    KI(wifiCfg, mode, 0),
    KI(wifiCfg, enable, 0),
    KS(wifiCfg, ip, "192.168.3.30"),
    KS(wifiCfg, mask, "255.255.255.0"),
    KS(wifiCfg, gateway, "192.168.3.1"),
    KS(wifiCfg, ssid, ""),
    KS(wifiCfg, password, ""),
    KS(wifiCfg, hotspot_range_min, "192.168.3.100"),
    KS(wifiCfg, hotspot_range_max, "192.168.3.200"),
    KS(wifiCfg, hotspot_password, ""),
};
// Fields of "wifi" that have no key.
const cfg_key kWifiMemoryOnly[] = {
    KS(wifiCfg, hotspot_ip, "192.168.3.30"),
    KS(wifiCfg, hotspot_mask, "255.255.255.0"),
    KS(wifiCfg, hotspot_gateway, "192.168.3.1"),
};
const cfg_key kVpn[] = {
    KI(vpnSetupCfg, mode, 0),        KI(vpnSetupCfg, reset_enabled, 1),         KI(vpnSetupCfg, reset_min, 120),
    KS(vpnSetupCfg, filename, ""),   KS(vpnSetupCfg, server_ip, "192.168.0.1"), KS(vpnSetupCfg, username, ""),
    KS(vpnSetupCfg, password, ""),
};
const cfg_key kCameraIp[] = {
    KI(cameraIpCfg, mode, 0), KS(cameraIpCfg, ip_camera, "192.168.0.1"), KI(cameraIpCfg, camera_port, 80),
    KI(cameraIpCfg, board_port, 553),
};
const cfg_key kS3[] = {
    KS(s3SetupCfg, url, "192.168.0.0"),
    KS(s3SetupCfg, access_key, MERID_CFG_DEFAULT_S3_KEY),
    KS(s3SetupCfg, secret_key, MERID_CFG_DEFAULT_S3_KEY),
    KS(s3SetupCfg, bucket_name, "mybucket"),
    KS(s3SetupCfg, ip, "192.168.0.0"),
    KI(s3SetupCfg, port, 5672),
    KS(s3SetupCfg, vhost, "/"),
    KS(s3SetupCfg, user_name, ""),
    KS(s3SetupCfg, password, ""),
    KS(s3SetupCfg, notif_ex_name, "video_enc"),
    KS(s3SetupCfg, data_ex_name, "data_local_enc"),
    KS(s3SetupCfg, exchange_type, "topic"),
    KS(s3SetupCfg, vid_notif_route_key, "vid_notif_route"),
    KS(s3SetupCfg, loc_notif_route_key, "loc_notif_route"),
    KS(s3SetupCfg, loc_route_key, "loc_routing"),
    KI(s3SetupCfg, device_id, 0),
};

const cfg_key kEvent[] = {KI(eventCfg, working_mode, 0), KI(eventCfg, mode, 1), KI(eventCfg, wait_time, 5)};
const cfg_key kTime[] = {KI(timeCfg, src, 1), KI(timeCfg, offset, 0)};
const cfg_key kResetTimeout[] = {KI(rebootTimeoutCfg, reset_timeout_h, 0)};
const cfg_key kLogin[] = {KI(loginCfg, enable, 0)};
const cfg_key kLed[] = {KI(ledCfg, mode, 1)};
const cfg_key kPower[] = {KI(powerCfg, cam1_val, 0), KI(powerCfg, cam2_val, 0), KI(powerCfg, usb1, 0),
                          KI(powerCfg, usb2, 0)};
const cfg_key kPowerKolvat[] = {
    KI(powerKolvatCfg, vcam1, 0),    KI(powerKolvatCfg, v_pass, 0),    KI(powerKolvatCfg, vmezz, 0),
    KI(powerKolvatCfg, vo_pass2, 0), KI(powerKolvatCfg, hailo_pon, 0), KI(powerKolvatCfg, usb1, 0),
};
const cfg_key kBattery[] = {
    KI(BatteryCfg, battery_capacity, 0), KU(BatteryCfg, acr_register_full, 0), KD(BatteryCfg, battery_voltage, 0.0),
};
const cfg_key kAcc[] = {KI(accelerometerCfg, full_scale, 0), KI(accelerometerCfg, am_treshold, 4)};
const cfg_key kGpio[] = {
    KI(GPIOCfg, direction, 0), KI(GPIOCfg, input_pull_mode, 1), KI(GPIOCfg, output_init_value, 0),
    KI(GPIOCfg, output_trigger_value, 0),
};
const cfg_key kGps[] = {
    KI(gpsCfg, state, 0),        KS(gpsCfg, device, "/dev/ttymxc0"), KI(gpsCfg, delay, 100),
    KI(gpsCfg, baud_rate, 2),    KI(gpsCfg, parity, 0),              KI(gpsCfg, size, 1),
    KI(gpsCfg, flow_control, 0), KI(gpsCfg, enable_record, 1),       KI(gpsCfg, sampling_rate, 1000),
    KI(gpsCfg, saved_files_count, 5),
};
const cfg_key kPelcoD[] = {
    KI(pelcoDCfg, enabled_flag, 0), KS(pelcoDCfg, dev_name, "ttymxc2"), KI(pelcoDCfg, baud_rate, 9600),
    KI(pelcoDCfg, address, 1),
};
const cfg_key kNextVision[] = {KI(NextVisionCfg, dev_index, 0)};
const cfg_key kAccessBoard[] = {KI(AccessBoardCfg, acc_board, 4)};

}  // namespace

// A group whose key order in the file is its table order.
#define MERID_SINGLE_GROUP(C, group, table)                                                   \
  C::C(std::shared_ptr<MeridDocument> doc) : CfgItem(group, std::move(doc)) { cfg_defaults(*this, table); } \
  void C::read() { cfg_read(*this, table); }                                                  \
  void C::write() { cfg_write(*this, table); }

#define MERID_NUMBERED_READ_WRITE(C, table)      \
  void C::read() { cfg_read(*this, table); }   \
  void C::write() { cfg_write(*this, table); }

// ---- numbered groups ----

videoCfg::videoCfg(std::shared_ptr<MeridDocument> doc, int number)
    : CfgItem("video" + std::to_string(number), std::move(doc)) {
  cfg_defaults(*this, kVideo);
}
MERID_NUMBERED_READ_WRITE(videoCfg, kVideo)

streamCfg::streamCfg(std::shared_ptr<MeridDocument> doc, int number)
    : CfgItem("stream" + std::to_string(number), std::move(doc)) {
  cfg_defaults(*this, kStream);
  dstport = 1235 + number;
}
MERID_NUMBERED_READ_WRITE(streamCfg, kStream)

MtuMuxCfg::MtuMuxCfg(std::shared_ptr<MeridDocument> doc, int number)
    : CfgItem("mtu_mux_params" + std::to_string(number), std::move(doc)) {
  cfg_defaults(*this, kMtuMux);
}
MERID_NUMBERED_READ_WRITE(MtuMuxCfg, kMtuMux)

networkCfg::networkCfg(std::shared_ptr<MeridDocument> doc, int number)
    : CfgItem("network_setup" + std::to_string(number), std::move(doc)) {
  cfg_defaults(*this, kNetwork);
  net_interface = number;
  if (number == 0) {
    net_type = 0;
    net_enable = 1;
    ip_address = "192.168.0.30";
    gateway_address = "192.168.0.1";
    subnet = "192.168.0.0";
    range_min = "192.168.0.31";
    range_max = "192.168.0.200";
  } else if (number == 3) {
    net_type = 1;
    ip_address = "192.168.3.30";
    gateway_address = "192.168.3.1";
    subnet = "192.168.3.0";
    range_min = "192.168.3.31";
    range_max = "192.168.3.200";
  }
}
MERID_NUMBERED_READ_WRITE(networkCfg, kNetwork)

GPIOCfg::GPIOCfg(std::shared_ptr<MeridDocument> doc, int number)
    : CfgItem("gpio" + std::to_string(number), std::move(doc)) {
  cfg_defaults(*this, kGpio);
}
MERID_NUMBERED_READ_WRITE(GPIOCfg, kGpio)

// ---- single groups with a rule of their own ----

recordCfg::recordCfg(std::shared_ptr<MeridDocument> doc) : CfgItem("record", std::move(doc)) {
  cfg_defaults(*this, kRecord);
}
void recordCfg::read() { cfg_read(*this, kRecord); }
void recordCfg::write() { cfg_write(*this, kRecordWrite); }

wifiCfg::wifiCfg(std::shared_ptr<MeridDocument> doc) : CfgItem("wifi", std::move(doc)) {
  cfg_defaults(*this, kWifi);
  cfg_defaults(*this, kWifiMemoryOnly);
}
void wifiCfg::read() { cfg_read(*this, kWifi); }
void wifiCfg::write() { cfg_write(*this, kWifi); }

// ---- single groups ----

MERID_SINGLE_GROUP(audioSetupCfg, "audioSetup", kAudio)
MERID_SINGLE_GROUP(AIEncodeCfg, "ai_encode", kAiEncode)
MERID_SINGLE_GROUP(overlayCfg, "overlay", kOverlay)
MERID_SINGLE_GROUP(imageCaptureCfg, "image_capture", kImageCapture)
MERID_SINGLE_GROUP(VMDCfg, "vmd", kVmd)
MERID_SINGLE_GROUP(convertCfg, "convert", kConvert)
MERID_SINGLE_GROUP(DynBitrateCellCfg, "DynBitrateCell", kDynBitrate)
MERID_SINGLE_GROUP(onvifCfg, "onvif", kOnvif)
MERID_SINGLE_GROUP(publicKeyCfg, "publickey", kPublicKey)
MERID_SINGLE_GROUP(rtspParamsCfg, "rtsp", kRtsp)
MERID_SINGLE_GROUP(mtuCfg, "mtu", kMtu)
MERID_SINGLE_GROUP(cellularCfg, "cellular", kCellular)
MERID_SINGLE_GROUP(vpnSetupCfg, "vpnsetup", kVpn)
MERID_SINGLE_GROUP(cameraIpCfg, "camera_ip", kCameraIp)
MERID_SINGLE_GROUP(s3SetupCfg, "s3setup", kS3)
MERID_SINGLE_GROUP(eventCfg, "event", kEvent)
MERID_SINGLE_GROUP(timeCfg, "time", kTime)
MERID_SINGLE_GROUP(rebootTimeoutCfg, "reset_timeout", kResetTimeout)
MERID_SINGLE_GROUP(loginCfg, "login", kLogin)
MERID_SINGLE_GROUP(ledCfg, "led", kLed)
MERID_SINGLE_GROUP(powerCfg, "power", kPower)
MERID_SINGLE_GROUP(powerKolvatCfg, "kolvat_power", kPowerKolvat)
MERID_SINGLE_GROUP(BatteryCfg, "Battery", kBattery)
MERID_SINGLE_GROUP(accelerometerCfg, "acc_setup", kAcc)
MERID_SINGLE_GROUP(gpsCfg, "gps", kGps)
MERID_SINGLE_GROUP(pelcoDCfg, "pelcodsetup", kPelcoD)
MERID_SINGLE_GROUP(NextVisionCfg, "nVisionParams", kNextVision)
MERID_SINGLE_GROUP(AccessBoardCfg, "access_board", kAccessBoard)
