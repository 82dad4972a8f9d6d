// The command line measures its load options; nothing here looks at that.
#include "stub/tpm_measure.h"

EFI_STATUS extend_pcr_with_tag_event(UINT32, UINT32, UINT32)
{
    return EFI_UNSUPPORTED;
}
