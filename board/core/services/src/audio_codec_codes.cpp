#include "audio_codec_codes.h"

int acodec2enum(int value) { return (value >= 1 && value <= 5) ? value - 1 : 4; }
int enum2acodec(int value) { return (value >= 0 && value <= 3) ? value + 1 : 7; }
