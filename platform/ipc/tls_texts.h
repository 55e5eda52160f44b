// The English texts of the TLS road and the service's identity, keys 710 to
// 723. The message catalogue's block has 676 slots (keys 0 to 675), so these
// keys cannot be among its texts; until the catalogue holds them they are
// kept here, each with its key, in the form messages.tsv would give them.
//
// Threading: constant data.
#pragma once

namespace Ipc {

// The text of `key` (710 to 723); empty for any other key.
const char16_t* GetTlsText(unsigned key);

} // namespace Ipc
