// The certificate authorities trusted out of the box. Their names and keys belong
// to the client's configuration, not to the code: a build names a file in
// THRUMNET_CA_FILE that defines the moduli and THRUMNET_CA_ENTRIES, a list of
// ProtoSslCaEntry initialisers each followed by a comma. Without one nothing is
// trusted until the application installs a list with ProtoSslSetAuthorities.
#include "thrumnet/crypto/sslcert.h"

#ifdef THRUMNET_CA_FILE
#include THRUMNET_CA_FILE
#endif

extern const ProtoSslCaEntry PROTOSSL_BUILTIN_AUTHORITIES[] = {
#ifdef THRUMNET_CA_ENTRIES
    THRUMNET_CA_ENTRIES
#endif
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, {0, 0, 0, 0}},
};
