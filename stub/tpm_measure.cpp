// TPM measurements. Until the measurement protocols are driven, this behaves
// as on a platform that offers neither of them.
#include "tpm_measure.h"

EFI_STATUS extend_pcr_with_tag_event(UINT32, UINT32, UINT32)
{
    return EFI_UNSUPPORTED;
}
