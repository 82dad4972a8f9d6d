// Stand-ins for the measurement and graphics-option entry points that record
// what they were given.
#include "fake_neighbours.h"

#include "stub/graphics.h"
#include "stub/tpm_measure.h"

std::vector<fake_measurement> fake_measurements;
std::vector<std::string> fake_video_options;

EFI_STATUS extend_pcr_with_tag_event(UINT32 address, UINT32 size, UINT32 index)
{
    fake_measurements.push_back({address, size, index});
    return EFI_UNSUPPORTED;
}

void parse_video_options(const char *text)
{
    fake_video_options.push_back(text);
}
