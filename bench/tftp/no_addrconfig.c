/* Preloaded into the TFTP peers of scripts/tftp_bench.sh. In a network namespace whose only
 * interface is loopback, glibc's getaddrinfo with AI_ADDRCONFIG finds no configured address and
 * refuses even "127.0.0.2" (tftp-hpa's client and server ask for it). Without the flag the
 * lookup is the one a peer makes on any networked host; nothing else of the peer changes. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <stddef.h>

typedef int (*getaddrinfo_fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                struct addrinfo** res) {
  static getaddrinfo_fn real;
  if (real == NULL) real = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo");
  if (real == NULL) return EAI_SYSTEM;
  if (hints == NULL || (hints->ai_flags & AI_ADDRCONFIG) == 0) {
    return real(node, service, hints, res);
  }
  struct addrinfo plain = *hints;
  plain.ai_flags &= ~AI_ADDRCONFIG;
  return real(node, service, &plain, res);
}
