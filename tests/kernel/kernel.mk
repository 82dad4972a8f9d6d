# The test kernel (payload of every emulator test) and the boot image around
# it: build/kernel/test-kernel.bin and build/zarvo-test.img.
KDIR := $(BUILD)/kernel
TEST_KERNEL := $(KDIR)/test-kernel.bin
TEST_IMAGE := $(BUILD)/zarvo-test.img
KERNEL_FLAGS := -marm -march=armv4 -mfloat-abi=soft -ffreestanding -nostdlib \
    -fpie -fvisibility=hidden -fno-tree-loop-distribute-patterns -fno-stack-protector -fno-exceptions -fno-rtti -O2 -Wall -Wextra

$(KDIR)/entry.o: tests/kernel/entry.S | $(SETUP_STAMP)
	@mkdir -p $(KDIR)
	$(CC_T) $(KERNEL_FLAGS) -c $< -o $@

$(KDIR)/kernel.o: tests/kernel/kernel.cpp tests/kernel/report.h | $(SETUP_STAMP)
	@mkdir -p $(KDIR)
	$(CXX_T) $(KERNEL_FLAGS) -std=c++20 -c $< -o $@

$(KDIR)/processor.o: tests/kernel/processor.cpp tests/kernel/report.h | $(SETUP_STAMP)
	@mkdir -p $(KDIR)
	$(CXX_T) $(KERNEL_FLAGS) -std=c++20 -c $< -o $@

$(KDIR)/filler.bin: tests/kernel/make_filler.py
	@mkdir -p $(KDIR)
	tests/kernel/make_filler.py $@

$(KDIR)/filler.o: $(KDIR)/filler.bin | $(SETUP_STAMP)
	printf '\t.section .filler, "a"\n\t.incbin "%s"\n' $< | $(CC_T) $(KERNEL_FLAGS) -x assembler -c - -o $@

$(KDIR)/test-kernel.elf: $(KDIR)/entry.o $(KDIR)/kernel.o $(KDIR)/processor.o $(KDIR)/filler.o tests/kernel/kernel.ld
	$(CROSS)ld -T tests/kernel/kernel.ld --no-warn-rwx-segments -o $@ $(filter %.o,$^)

$(TEST_KERNEL): $(KDIR)/test-kernel.elf tests/kernel/sum.py
	$(CROSS)objcopy -O binary -j .text $< $@
	tests/kernel/sum.py $@

# The kernel's zero-initialised data and stack lie beyond its image.
$(TEST_IMAGE): $(TEST_KERNEL) $(IMAGE_LIB) tools/mkimage image/zarvo.lds
	./tools/mkimage --bss-size 0x2000 $(TEST_KERNEL) $@

TEST_DEPS += $(TEST_IMAGE)
RUN_DEPS += $(TEST_IMAGE)
BENCH_BOOT_DEPS += $(TEST_IMAGE)


