# Top-level build: the image (cross-compiled), the host unit tests (CMake,
# 32-bit) and the emulator tests (ctest). `make run` and `make test` work on
# a fresh machine: both install what is missing first (as root; a user
# without root is told to run `sudo make setup`).

BUILD   := build
TGT     := $(BUILD)/target
HOST    := $(BUILD)/host
DEPS    := $(BUILD)/deps
JOBS    ?= $(shell nproc)

CROSS   := arm-none-eabi-
CXX_T   := $(CROSS)g++
CC_T    := $(CROSS)gcc
AR_T    := $(CROSS)ar

# Everything that goes into the image: freestanding, position-independent,
# ARM state for every core from ARMv4 up, the soft-float base ABI and 32-bit
# enums (the prebuilt libfdt is built that way).
TARGET_ARCH := -marm -march=armv4 -mfloat-abi=soft -fno-short-enums
TARGET_COMMON := $(TARGET_ARCH) -ffreestanding -nostdlib -fpie \
    -fvisibility=hidden -include include/zarvo/visibility.h \
    -ffunction-sections -fdata-sections -fno-stack-protector \
    -fno-tree-loop-distribute-patterns \
    -Iinclude -Ixz -isystem $(DEPS)/include -Wall -Wextra -O2 -g
TARGET_CXXFLAGS := $(TARGET_COMMON) -std=c++20 -fno-exceptions -fno-rtti \
    -fno-threadsafe-statics -fno-use-cxa-atexit -fno-asynchronous-unwind-tables
TARGET_ASFLAGS := $(TARGET_ARCH) -Iinclude -g

# Every source of the image; each folder's files are found by wildcard.
IMAGE_DIRS := image decompressor stub lib xz
IMAGE_SRCS := $(foreach d,$(IMAGE_DIRS),$(wildcard $(d)/*.cpp $(d)/*.S))
IMAGE_OBJS := $(patsubst %,$(TGT)/%.o,$(IMAGE_SRCS))
IMAGE_LIB  := $(TGT)/libzarvo.a
LIBFDT_T   := $(DEPS)/libfdt-armel/libfdt.a

SETUP_STAMP := $(DEPS)/.setup-done

# Things the test run needs besides the host build; folders add to it.
TEST_DEPS :=
CMAKE_ARGS :=

.PHONY: all setup image run test fuzz bench bench-boot clean
all: image

# Set-up leaves the stamp. `make setup` (as root: `sudo make setup`) always
# runs it, installing what is missing.
$(SETUP_STAMP): tools/setup.sh $(wildcard tools/packages/*.txt)
	./tools/setup.sh
setup:
	./tools/setup.sh

# libfdt's headers: the host package describes the same version.
$(DEPS)/include/libfdt.h: | $(SETUP_STAMP)
	mkdir -p $(DEPS)/include
	cp /usr/include/libfdt.h /usr/include/fdt.h /usr/include/libfdt_env.h $(DEPS)/include/

$(TGT)/%.cpp.o: %.cpp $(DEPS)/include/libfdt.h | $(SETUP_STAMP)
	@mkdir -p $(dir $@)
	$(CXX_T) $(TARGET_CXXFLAGS) -MMD -MP -c $< -o $@

$(TGT)/%.S.o: %.S | $(SETUP_STAMP)
	@mkdir -p $(dir $@)
	$(CC_T) $(TARGET_ASFLAGS) -MMD -MP -c $< -o $@

# The list of objects is a prerequisite too, so that the archive is made
# anew when a source file is added or removed.
IMAGE_LIST := $(TGT)/objects.list
$(shell mkdir -p $(TGT); echo '$(IMAGE_OBJS)' | cmp -s - $(IMAGE_LIST) || echo '$(IMAGE_OBJS)' > $(IMAGE_LIST))

$(IMAGE_LIB): $(IMAGE_OBJS) $(IMAGE_LIST)
	@rm -f $@
	$(AR_T) rcs $@ $(IMAGE_OBJS)

image: $(IMAGE_LIB)

-include $(IMAGE_OBJS:.o=.d)

# Folders with more to build (the test kernel, the boot image around it, the
# emulator tests) bring their own rules.
include $(sort $(wildcard */*.mk tests/*/*.mk))

$(HOST)/.configured: CMakeLists.txt $(wildcard */CMakeLists.txt tests/*/CMakeLists.txt) | $(SETUP_STAMP)
	cmake -S . -B $(HOST) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)
	@touch $@

# The host build is a sub-make: under `make -jN` it shares this make's job
# slots (no -j of its own, which would reset the jobserver); alone it gets
# -j $(JOBS).
HOST_BUILD = +cmake --build $(HOST) $(if $(findstring jobserver,$(MAKEFLAGS)),,-j $(JOBS))

test: $(HOST)/.configured image $(TEST_DEPS)
	$(HOST_BUILD)
	cd $(HOST) && ctest -j $(JOBS) --output-on-failure

# Long fuzzing from random seeds, FUZZ_SECONDS per target; what the runs
# find (crash inputs among it) stays in build/host/tests/*/NAME_found.
FUZZ_SECONDS ?= 600
fuzz: $(HOST)/.configured
	FUZZ_SECONDS=$(FUZZ_SECONDS) cmake --build $(HOST) --target fuzz

run: image $(RUN_DEPS)
	@./tools/run.py

bench: $(HOST)/.configured $(BENCH_DEPS)
	$(HOST_BUILD)
	./tests/bench/xz-bench.sh $(HOST)

bench-boot: image $(BENCH_BOOT_DEPS)
	./tests/emu/bench-boot.sh

clean:
	rm -rf $(TGT) $(HOST)
