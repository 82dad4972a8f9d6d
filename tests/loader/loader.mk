# Bare-metal test programs, never part of the image: the test loader for
# user, system and abort mode entry (tests/emu cases "loader@ADDR"), the
# hypervisor shim's call test (decompressor/hyp.S linked in alone) and the
# identity section map's test (decompressor/cache*.S linked in alone).
LOADER_DIR := $(BUILD)/loader
TEST_LOADER := $(LOADER_DIR)/test-loader.bin
HYP_SHIM_TEST := $(LOADER_DIR)/hyp-shim-test.elf
SECTION_MAP_TEST := $(LOADER_DIR)/section-map-test.elf
CACHE_SRCS := $(wildcard decompressor/cache*.S)

$(LOADER_DIR)/test-loader.elf: tests/loader/loader.S include/zarvo/boot_entry.h include/zarvo/cp15.h | $(SETUP_STAMP)
	@mkdir -p $(LOADER_DIR)
	$(CC_T) -marm -march=armv7-a -Iinclude -nostdlib -Wl,-Ttext=0 -Wl,--no-warn-rwx-segments $< -o $@

$(TEST_LOADER): $(LOADER_DIR)/test-loader.elf
	$(CROSS)objcopy -O binary $< $@

$(HYP_SHIM_TEST): tests/loader/hyp_shim_test.S decompressor/hyp.S include/zarvo/boot_entry.h include/zarvo/boot_layout.h | $(SETUP_STAMP)
	@mkdir -p $(LOADER_DIR)
	$(CC_T) -marm -march=armv7-a -Iinclude -nostdlib -Wl,-Ttext=0x40100000 \
	    -Wl,--no-warn-rwx-segments tests/loader/hyp_shim_test.S decompressor/hyp.S -o $@

# The test programs written partly in C++ link the cache routines in alone,
# with exit_status.S; each is built from its sources among the prerequisites.
CACHE_TEST_DEPS := tests/loader/exit_status.S $(CACHE_SRCS) include/zarvo/boot_entry.h \
    include/zarvo/cp15.h include/zarvo/boot_layout.h
CACHE_TEST_BUILD = $(CXX_T) -marm -march=armv7-a -Iinclude -ffreestanding -nostdlib -fno-exceptions -fno-rtti \
    -O2 -std=c++20 -Wall -Wextra -Wl,-Ttext=0x40100000 -Wl,--no-warn-rwx-segments \
    $(filter %.S %.cpp,$^) -o $@

$(SECTION_MAP_TEST): tests/loader/section_map_start.S tests/loader/section_map_test.cpp $(CACHE_TEST_DEPS) | $(SETUP_STAMP)
	@mkdir -p $(LOADER_DIR)
	$(CACHE_TEST_BUILD)

TEST_DEPS += $(TEST_LOADER) $(HYP_SHIM_TEST) $(SECTION_MAP_TEST)

# The clean test: caches_clean_range's cache operations trapped and
# recorded (decompressor/cache*.S linked in alone).
CACHE_CLEAN_TEST := $(LOADER_DIR)/cache-clean-test.elf
$(CACHE_CLEAN_TEST): tests/loader/cache_clean_start.S tests/loader/cache_clean_test.cpp tests/loader/cp15_trap.h $(CACHE_TEST_DEPS) | $(SETUP_STAMP)
	@mkdir -p $(LOADER_DIR)
	$(CACHE_TEST_BUILD)
TEST_DEPS += $(CACHE_CLEAN_TEST)
