// The PCI bus-master stop: which functions lose their drivers, which
// bridges stop bus mastering, in which order, and what each failure prints.
#include "fixture.h"

namespace {

using log_lines = std::vector<std::string>;

class PciStop : public DeviceTest {
protected:
    void TearDown() override
    {
        // The handle list never outlives the call.
        EXPECT_EQ(fake_live_pool_blocks(), 0u);
        // The base teardown comes last, so the pool count above is taken while this test's
        // firmware state is still in place.
        DeviceTest::TearDown();
    }
};

TEST_F(PciStop, NoPciHandlesTouchesNothing)
{
    // Puts a handle of another kind in the database, so the test shows that the search filters by
    // protocol and not merely that an empty database is handled.
    fake_add_gop({fake_mode(640, 480, 1)}, 0); // other handles do not count
    stop_pci_bridge_dma();
    EXPECT_EQ(fake_console_utf8(), "");
    EXPECT_EQ(fake_calls(FAKE_ALLOCATE_POOL), 0u);
    EXPECT_EQ(fake_calls(FAKE_HANDLE_PROTOCOL), 0u);
    EXPECT_TRUE(fake_call_log.empty());
}

struct locate_case {
    const char *name;
    // Counted from 1: call 1 asks for the size, call 2 fills the list. 0 injects no LocateHandle
    // failure.
    unsigned nth_locate; // the LocateHandle call that fails
    EFI_STATUS status;
    bool fail_pool;
    const char *console;
    unsigned pool_calls;
};

class PciLocate : public PciStop, public ::testing::WithParamInterface<locate_case> {};

TEST_P(PciLocate, FailuresBeforeTheWalkLeaveEveryDeviceAlone)
{
    const locate_case &c = GetParam();
    // Bus mastering is bit 0x0004 of the command word. It is set in 0x0007, so finding the same
    // value afterwards proves that the bridge was not written.
    fake_pci_function *bridge = fake_add_pci("bridge", 0, PCI_CLASS_BRIDGE_PCI, 0x0007);
    fake_add_pci("nic", 1, 0x0200, 0x0006);
    if (c.nth_locate)
        fake_fail(FAKE_LOCATE_HANDLE, c.nth_locate, c.status);
    if (c.fail_pool)
        fake_fail(FAKE_ALLOCATE_POOL, 1, EFI_OUT_OF_RESOURCES);
    stop_pci_bridge_dma();
    EXPECT_EQ(fake_console_utf8(), c.console);
    EXPECT_EQ(fake_calls(FAKE_ALLOCATE_POOL), c.pool_calls);
    // Rows that stop before a list exists log nothing. When the second LocateHandle fails, the
    // list is already allocated and its release is the one entry allowed.
    EXPECT_TRUE(fake_call_log.empty() || fake_call_log == log_lines{"free-pool"});
    EXPECT_EQ(bridge->command, 0x0007);
    EXPECT_EQ(fake_calls(FAKE_DISCONNECT_CONTROLLER), 0u);
}

// A size probe should fail for want of room, so both success and not-found mean there is nothing
// to walk and stay silent; another status prints. The probe rows end before the allocation, hence
// 0 pool calls. The refused allocation still counts as 1.
INSTANTIATE_TEST_SUITE_P(
    Pci, PciLocate,
    ::testing::Values(
        locate_case{"probe_not_found", 1, EFI_NOT_FOUND, false, "", 0},
        locate_case{"probe_success", 1, EFI_SUCCESS, false, "", 0},
        locate_case{"probe_other", 1, EFI_DEVICE_ERROR, false,
                    "EFI stub: ERROR: Failed to locate PCI I/O handles'\r\n", 0},
        locate_case{"no_pool", 0, EFI_SUCCESS, true,
                    "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\r\n", 1},
        locate_case{"second_locate", 2, EFI_DEVICE_ERROR, false,
                    "EFI stub: ERROR: Failed to locate PCI I/O handles'\r\n", 1}),
    [](const ::testing::TestParamInfo<locate_case> &info) { return std::string(info.param.name); });

TEST_F(PciStop, DisconnectsOffBusZeroThenStopsEveryBridge)
{
    // Each function covers one rule. Bus 0 functions and the VGA display keep their drivers, while
    // another display class on bus 1 loses its own. The idle bridge is disconnected, but its
    // 0x0003 already lacks bit 0x0004, so no write follows.
    fake_add_pci("root-bridge", 0, PCI_CLASS_BRIDGE_PCI, 0x0007);
    fake_add_pci("bus0-nic", 0, 0x0200, 0x0007);
    fake_add_pci("vga", 1, PCI_CLASS_DISPLAY_VGA, 0x0007);
    fake_add_pci("other-display", 1, 0x0380, 0x0007);
    fake_pci_function *nic = fake_add_pci("nic", 1, 0x0200, 0x0007);
    fake_pci_function *inner = fake_add_pci("inner-bridge", 1, PCI_CLASS_BRIDGE_PCI, 0xffff);
    fake_add_pci("idle-bridge", 2, PCI_CLASS_BRIDGE_PCI, 0x0003);
    stop_pci_bridge_dma();
    EXPECT_EQ(fake_call_log, (log_lines{"disconnect other-display", "disconnect nic",
                                        "disconnect inner-bridge", "disconnect idle-bridge",
                                        // every driver is gone before a bridge stops
                                        "write root-bridge 0x0003", "write inner-bridge 0xfffb",
                                        "free-pool"}));
    EXPECT_EQ(nic->command, 0x0007); // not a bridge: bus master stays
    // Only bit 0x0004 is cleared: 0xffff becomes 0xfffb and the other fifteen bits survive.
    EXPECT_EQ(inner->command, 0xfffb);
    EXPECT_EQ(fake_console_utf8(), "");
}

struct function_case {
    const char *name;
    UINTN bus;
    UINT16 class_word;
    bool location_fails, class_read_fails, command_read_fails;
    // Expected log without the final "free-pool", which the test body appends for every row.
    log_lines calls;
};

class PciFunction : public PciStop, public ::testing::WithParamInterface<function_case> {};

TEST_P(PciFunction, ReadFailuresSkipTheFunctionInThatPass)
{
    const function_case &c = GetParam();
    // Bits outside the low three are set as well, so a stopped bridge must read 0x0103: 0x0107
    // with just 0x0004 removed.
    fake_pci_function *f = fake_add_pci("f", c.bus, c.class_word, 0x0107);
    f->location_fails = c.location_fails;
    f->class_read_fails = c.class_read_fails;
    f->command_read_fails = c.command_read_fails;
    stop_pci_bridge_dma();
    log_lines want = c.calls;
    want.push_back("free-pool");
    EXPECT_EQ(fake_call_log, want);
    EXPECT_EQ(fake_console_utf8(), "");
}

// The disconnect pass needs the location and the class, the stop pass the class and the command
// word. An unreadable class therefore silences both passes, an unreadable command word only the
// write. No read failure prints anything.
INSTANTIATE_TEST_SUITE_P(
    Pci, PciFunction,
    ::testing::Values(
        // a bridge whose location is unknown keeps its driver but still stops
        function_case{"location_fails", 3, PCI_CLASS_BRIDGE_PCI, true, false, false,
                      {"write f 0x0103"}},
        function_case{"class_read_fails", 3, PCI_CLASS_BRIDGE_PCI, false, true, false, {}},
        function_case{"command_read_fails", 3, PCI_CLASS_BRIDGE_PCI, false, false, true,
                      {"disconnect f"}},
        function_case{"bridge_on_bus0", 0, PCI_CLASS_BRIDGE_PCI, false, false, false,
                      {"write f 0x0103"}},
        function_case{"vga_behind_a_bridge", 4, PCI_CLASS_DISPLAY_VGA, false, false, false, {}},
        function_case{"storage_on_bus0", 0, 0x0106, false, false, false, {}}),
    [](const ::testing::TestParamInfo<function_case> &info) {
        return std::string(info.param.name);
    });

TEST_F(PciStop, HandleProtocolFailureSkipsTheHandleInThatPassOnly)
{
    fake_add_pci("a", 1, PCI_CLASS_BRIDGE_PCI, 0x0004);
    // Pass 1 asks for the protocol first: only the disconnect is skipped.
    fake_fail(FAKE_HANDLE_PROTOCOL, 1, EFI_UNSUPPORTED);
    stop_pci_bridge_dma();
    // The second pass asks for the protocol again and gets it, so the bridge still stops: 0x0004
    // becomes 0x0000.
    EXPECT_EQ(fake_call_log, (log_lines{"write a 0x0000", "free-pool"}));
}

TEST_F(PciStop, RefusedCommandWritePrintsAndGoesOn)
{
    fake_pci_function *a = fake_add_pci("a", 0, PCI_CLASS_BRIDGE_PCI, 0x0006);
    fake_pci_function *b = fake_add_pci("b", 0, PCI_CLASS_BRIDGE_PCI, 0x0006);
    a->write_status = EFI_DEVICE_ERROR;
    stop_pci_bridge_dma();
    // The log also holds the refused write, so both bridges appear. Only the command words checked
    // below tell which write took effect.
    EXPECT_EQ(fake_call_log, (log_lines{"write a 0x0002", "write b 0x0002", "free-pool"}));
    EXPECT_EQ(fake_console_utf8(), "EFI stub: ERROR: Failed to disable PCI busmastering\r\n");
    EXPECT_EQ(a->command, 0x0006);
    EXPECT_EQ(b->command, 0x0002);
}

TEST_F(PciStop, RefusedDisconnectGoesOn)
{
    fake_add_pci("a", 1, 0x0200, 0x0006);
    fake_add_pci("b", 1, 0x0200, 0x0006);
    // Only the first disconnect is refused. The second must still be tried, and unlike a refused
    // command write the refusal prints nothing.
    fake_fail(FAKE_DISCONNECT_CONTROLLER, 1, EFI_DEVICE_ERROR);
    stop_pci_bridge_dma();
    EXPECT_EQ(fake_call_log, (log_lines{"disconnect a", "disconnect b", "free-pool"}));
    EXPECT_EQ(fake_console_utf8(), "");
}

} // namespace
