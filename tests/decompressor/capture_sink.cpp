// The capturing sink and the test's payload (see capture_sink.h).
#include "capture_sink.h"
#include "zarvo/unpack.h"

std::string sink_text;
std::vector<uint8_t> test_payload;

std::string halt_text(const std::string &message)
{
    return "\n\n" + message + "\n\n -- System halted";
}

extern "C" {

void sink_char(char c)
{
    sink_text.push_back(c);
}

void host_test_halted(void)
{
    throw halted{};
}

const uint8_t *payload_start(void)
{
    return test_payload.data();
}

const uint8_t *payload_end(void)
{
    return test_payload.data() + test_payload.size();
}

} // extern "C"
