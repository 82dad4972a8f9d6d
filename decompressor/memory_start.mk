# The RAM-start check runs before the address table is fixed up and before
# the zero-initialised data is cleared: its object may hold no data, no
# zero-initialised data and no reference that needs the table or a fix-up
# (only calls and distances from the code).
$(TGT)/decompressor/.memory_start-early: $(TGT)/decompressor/memory_start.cpp.o
	@if $(CROSS)size -A $< | awk '$$1 ~ /^\.(data|bss)/ && $$2 != 0 {bad=1} END {exit !bad}'; then \
	    echo "decompressor/memory_start.cpp has data:"; $(CROSS)size -A $<; exit 1; fi
	@if $(CROSS)readelf -rW $< | awk '/^Relocation section/ {sec=$$3} /R_ARM_/ && sec !~ /debug|exidx/ && $$3 !~ /^R_ARM_(CALL|JUMP24|REL32)$$/ {bad=1} END {exit !bad}'; then \
	    echo "decompressor/memory_start.cpp needs relocating:"; $(CROSS)readelf -rW $< | grep -v debug; exit 1; fi
	@touch $@
image: $(TGT)/decompressor/.memory_start-early
