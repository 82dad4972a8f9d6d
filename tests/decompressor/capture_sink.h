// A character sink for host tests: records every character the driver
// passes, and turns the halt's endless loop into an exception.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct halted {};

// Every character given to sink_char since the last reset.
extern std::string sink_text;

// The payload that payload_start()/payload_end() describe.
extern std::vector<uint8_t> test_payload;

// The texts fatal_halt writes around a message.
std::string halt_text(const std::string &message);
