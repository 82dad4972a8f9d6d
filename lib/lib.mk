# The string routines must not call anything, themselves included: a loop
# the compiler turned into a memcpy call would recurse for ever.
$(TGT)/lib/.no-calls: $(TGT)/lib/string.cpp.o
	@if $(CROSS)nm -u $< | grep -q .; then \
	    echo "lib/string.cpp calls out:"; $(CROSS)nm -u $<; exit 1; fi
	@touch $@
image: $(TGT)/lib/.no-calls
