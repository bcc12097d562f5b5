// The name resolver on the host's getaddrinfo. A resolution blocks its caller; another thread
// may stop it, which ends the waiting call at once.
#pragma once

#include <cstdint>

inline constexpr int32_t NET_RESOLVER_ERROR_NOT_INITIALISED = int32_t(0x80410401);
inline constexpr int32_t NET_RESOLVER_ERROR_BAD_ID = int32_t(0x80410402);
inline constexpr int32_t NET_RESOLVER_ERROR_NOT_FOUND = int32_t(0x80410405);
inline constexpr int32_t NET_RESOLVER_ERROR_TIMEOUT = int32_t(0x80410406);
inline constexpr int32_t NET_RESOLVER_ERROR_STOPPED = int32_t(0x80410407);
inline constexpr int32_t NET_RESOLVER_ERROR_BAD_ARGUMENT = int32_t(0x80410408);

int sceNetResolverInit();
int sceNetResolverTerm();
// Makes a resolver with a work buffer; its id goes to *resolverId.
int sceNetResolverCreate(int* resolverId, void* buffer, int bufferLength);
int sceNetResolverDelete(int resolverId);
// Resolves an IPv4 address (network byte order into *address). The time-out is in
// microseconds for each of the tries.
int sceNetResolverStartNtoA(int resolverId, const char* hostName, uint32_t* address,
                            uint32_t timeoutUs, int retries);
int sceNetResolverStop(int resolverId);
