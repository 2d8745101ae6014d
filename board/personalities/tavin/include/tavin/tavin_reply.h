// Reply headers and the plain ack of the Tavin protocol.
#pragma once
#include <cstdint>

#include "block.h"
#include "tavin/tavin_msg.h"

namespace tavin {

// Header of a reply to the request in `req`: src and dst swapped, the
// session echoed, send_ack 0, stamped with the time since the arrival.
void reply_hdr(hdrmsg_t* out, const block_t* req, int msg_type, uint32_t msg_size);

// Sends the plain ack (ACK_CMD, or SHUTDOWN_ACK) of the request in `req` with
// `result`, no channel entries, on the request's socket. Returns what
// tcp_server_transmit returned; a failed send is logged.
int send_plain_ack(const block_t* req, int msg_type, int result);


// Result codes carried in ErrorCode.
enum : int32_t {
  TAVIN_OK = 0,
  TAVIN_REFUSED = -1,
  TAVIN_INVALID = -5000,
  TAVIN_NO_CHANNEL_RECORDED = -4996,
  TAVIN_NO_PLAYBACK_CHANNEL = -4995,
  TAVIN_PLAYER_FAILED = -4992,
  TAVIN_NO_CHANNELS = -4991,
  TAVIN_BAD_RATE = -4990,
  TAVIN_EXPORT_FAILED = -4985,
  TAVIN_ALREADY_RECORDING = -4982,
  TAVIN_ALREADY_PLAYING = -4981,
  TAVIN_NO_SPACE = -4978,
};

// Protocol generation (quad_setup new_tavin): first generation codes 8 to 12
// for muxes 0 to 4, companions 0, 1 (audio) and 24 (data).
enum class generation_t { first, second };
constexpr uint8_t kFirstGenMuxBase = 8;
constexpr uint8_t kFirstGenCompanion = 0;
constexpr uint8_t kFirstGenAudio = 1;
constexpr uint8_t kFirstGenData = 24;
constexpr int kExportDataBit = 11;
constexpr int kExportAudioBit = 10;

// ChannelState bits of the second generation.
constexpr uint8_t kStateSignal = 1u << 0;
constexpr uint8_t kStateCompanion0 = 1u << 1;
constexpr uint8_t kStateAudio = 1u << 2;
constexpr uint8_t kStateData = 1u << 3;
constexpr uint8_t kStateRecording = 1u << 4;
constexpr uint8_t kStatePlaying = 1u << 5;
constexpr uint8_t kStatePlayerHeld = 1u << 6;

// Copies a start-record request of `in_len` bytes into the 92-byte `out`:
// the header, rec_name_len and that many name bytes (zeros after), offsets 79
// to 91, and 255 for every channel code from recorded_channels on (a
// negative count counts as 0). Returns 0; -1 for a null `out`; -5000 for a
// request shorter than its record or a rec_name_len above 50. Other types:
// 0, nothing copied.
int decode_command(const uint8_t* in, int in_len, uint8_t* out, int msg_type);

// The first generation's view of a status: ids 0 to 4 become 8 to 12, states
// 1 recording, 3 playing, 4 held, and each active companion gets its own
// entry at the position its code held in the request.
system_status_t convert_system_status(const system_status_t& in);

// The ACK_CMD of a start-record request: one entry per status entry, result
// for a used entry, -4996 for an idle one. Returns what the send returned.
int record_sendAck(const cmd_start_record_t* req, int result, int socket, int arrival_ms,
                   const system_status_t& status);

// The ACK_CMD of an export request: one entry per exported channel of the
// mask, each carrying the result; unused entries all 0xFF.
int export_sendAck(const cmd_export_t* req, uint32_t exported_mask, int result, int socket, int arrival_ms,
                   generation_t gen);

// Builds that ack without sending it (the send above and the tests use it).
cmd_ack_t export_ack(const cmd_export_t* req, uint32_t exported_mask, int result, int arrival_ms, generation_t gen);
cmd_ack_t record_ack(const cmd_start_record_t* req, int result, int arrival_ms, const system_status_t& status);

}  // namespace tavin
