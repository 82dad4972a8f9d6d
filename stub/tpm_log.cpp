// The TPM event log. Until the TCG2 and confidential-computing protocols are
// asked, this behaves as on a platform that offers neither: no table.
#include "tpm_log.h"

void fetch_tpm_event_log(void)
{
}
