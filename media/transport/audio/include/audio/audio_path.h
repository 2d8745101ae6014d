// The live channel's audio: the sound input through the audio encoder
// (start-mask bit 0x2) and the audio received from the network (bit
// 0x10000), both pushing into the channel's output FIFO.
#pragma once

#include <vector>

#include "stream_out/ff_stream.h"
#include "liveimp.h"

// Stream descriptions of the channel's audio for the streaming output:
// 0x2 -> kind 1, id 1 from record 3; 0x10000 -> kind 1, id 2 from record 32.
void audio_path_describe(liveimp* ch, unsigned flags, std::vector<ff_stream_info_t>& streams);

// Starts the channel's audio into the pipeline's stream input FIFO. -1 only when the
// network audio (0x10000) cannot be opened; a failing sound input is logged
// and the channel goes on without it.
int audio_path_start(liveimp* ch, unsigned flags);

// Disconnects and closes every audio stage of the channel.
void audio_path_stop(liveimp* ch);

// User-counted audio encoder and audio capture of the channel.
int start_aencode(liveimp* ch, block_fifo_t* in, block_fifo_t* out);
int start_acapture(liveimp* ch, block_fifo_t* out);

// Whether the channel holds a network-audio handle.
bool audio_path_has_net_audio(liveimp* ch);
