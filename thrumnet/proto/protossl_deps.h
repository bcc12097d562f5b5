// What ProtoSSL uses of the rest of the network library.
#pragma once

#include "thrumnet/base/netlib.h"
#include "thrumnet/base/netmem.h"
#include "thrumnet/base/netutil.h"
#include "thrumnet/crypto/md5.h"
#include "thrumnet/crypto/rc4.h"
#include "thrumnet/crypto/rsa.h"
#include "thrumnet/crypto/sha1.h"
#include "thrumnet/crypto/sslcert.h"
#include "thrumnet/socket/socket.h"
