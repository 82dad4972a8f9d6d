// Graphics options ("video=efifb:...") and the choice of a graphics mode.
#pragma once

extern "C" {

// The rest of a "video" option's value after "efifb:"; only read.
void parse_video_options(const char *text);

} // extern "C"
