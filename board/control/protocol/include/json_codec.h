// The JSON form of the control protocol (UDP 3030): one request object
// {"id": n, "len": n, "data": [...]} becomes a command record for callFunc,
// and the reply record becomes {"id": n, "len": n, "data": [...]}.
#pragma once

#include "control_protocol.h"

constexpr int CTL_JSON_OUT_SIZE = 4096;

// Fills the id byte, the length byte and the payload fields the command's
// format names. Returns 0, or -1 when the text is not a JSON object, has no
// integer "id" or "len", or its "data" does not fit the command's format (the
// id byte is stored whenever "id" is an integer). The record is not cleared.
int decode_msg(cmdmsg_t* record, unsigned char* text);

// Writes the reply text (NUL-terminated, at most CTL_JSON_OUT_SIZE bytes with
// the NUL) into out. A reply id without a JSON form leaves out untouched.
// The reply record is read up to payload offset 320: back it with
// CTL_JSON_REPLY_RECORD bytes (the JSON task's reply record).
constexpr int CTL_JSON_REPLY_RECORD = 4096;
int encode_msg(cmdmsg_t* record, char* out);
