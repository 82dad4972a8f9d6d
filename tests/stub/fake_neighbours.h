// Recorders for the calls the command line makes into its neighbours (the
// load-options measurement and the graphics options), linked in their place.
#pragma once
#include <string>
#include <vector>

#include "zarvo/efi.h"

struct fake_measurement {
    UINT32 address;
    UINT32 size;
    UINT32 index;
};

extern std::vector<fake_measurement> fake_measurements;
extern std::vector<std::string> fake_video_options;
