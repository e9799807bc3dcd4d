/* The gateway platform library as the adapter calls it (C linkage). The device ships its own
 * vuvivi.so; platform/ builds our replacement with the same functions.
 *
 * Return values: 0 on success and non-zero (negative unless stated) on failure, unless a
 * function says otherwise. Addresses are four bytes in network byte order (first octet
 * first). All functions are called from the adapter's single thread; eipSetNSLed is also
 * called from its signal handlers. */
#ifndef ZRM_VUVIVI_H
#define ZRM_VUVIVI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sizes of the records exchanged with the library (packed, multi-byte fields little-endian). */
#define VUVIVI_DIAG_RECORD_SIZE 149
#define VUVIVI_SMS_RECORD_SIZE 216
#define VUVIVI_SMS_REQUEST_SIZE 284
#define VUVIVI_IFINFO_RECORD_SIZE 96
#define VUVIVI_NAME_SERVER_SIZE 100

/* Puts the process into the background and records its pid in `pidFile`. */
int utilsDaemonize(const char* name, const char* pidFile);

/* Drives one element (0 or 1) of the network status indicator on (1) or off (0). */
int eipSetNSLed(int element, int on);

/* Prepares the cellular diagnostics once at start-up. */
int eipInitDiagnostic(void);

/* The interface's MAC address, last octet first. 0 on success. */
int getMACAddress(const char* ifname, unsigned char mac[6]);

/* The interface's IPv4 address as four bytes in network byte order. 0 on success. */
int getIPAddress(const char* ifname, unsigned char addr[4]);

/* Fills the 149-byte diagnostic record (zero-filled by the caller). Negative on failure; the
 * record then holds whatever could be filled. */
int eipGetDiagnostic(unsigned char* record);

/* Fills the 216-byte received-SMS record (zero-filled by the caller): 1 for a whole-record
 * read, 0 for a single-attribute read. No message leaves the text empty. Negative on
 * failure. */
int eipReadSms(unsigned char* record, int mode);

/* Sends the 284-byte SMS request. */
int eipSendSms(const unsigned char* request);

/* Single actions, no arguments: reset the diagnostic counters, clear the received-SMS store,
 * reboot the cellular module, inhibit the remote-access tunnel. */
int eipResetDiagnostic(void);
int eipClearSms(void);
int eipRebootModule(void);
int eipSetTunnelInhibit(void);

/* The interface's IPv4 network mask, network byte order. */
int getNetworkMask(const char* ifname, unsigned char mask[4]);

/* The interface's default gateway, network byte order; `gateway` is left unchanged (and
 * non-zero returned) when the interface has no default route. */
int getDefaultGateway(const char* ifname, unsigned char gateway[4]);

/* Fills up to two name servers as NUL-terminated dotted texts into buffers of
 * VUVIVI_NAME_SERVER_SIZE bytes, first buffer first; returns how many it filled (0..2). */
int getNameServers(char* first, char* second);

/* Makes the two dotted texts the name servers; NULL or "" leaves that one unset. */
int setNameServers(const char* first, const char* second);

/* Link speed in Mbit/s, full-duplex flag and auto-negotiation-completed flag (0 or 1 each);
 * all 0 when unknown (for example on loopback). Non-zero when the interface does not exist. */
int getifconfig(const char* ifname, uint32_t* speed, uint32_t* fullDuplex, uint32_t* autoNegDone);

/* Fills VUVIVI_IFINFO_RECORD_SIZE bytes with the interface counters: twelve little-endian
 * 64-bit values, so that the 32 bits at each offset are the counter modulo 2^32.
 *   0 received multicast packets    48 received packets dropped
 *   8 collisions                    56 receive errors
 *  16 received CRC errors           64 bytes sent
 *  24 received frame errors         72 unicast packets sent
 *  32 bytes received                80 sent packets dropped
 *  40 unicast packets received      88 send errors */
int getifinfo(const char* ifname, unsigned char* record);

/* Network configuration changes; non-zero means failure. */
int setIPAddress(const char* ifname, const unsigned char addr[4]);
int setNetworkMask(const char* ifname, const unsigned char mask[4]);
int addDefaultGateway(const char* ifname, const unsigned char gateway[4]);
/* Removes one default route and returns 0; returns non-zero when none is left. */
int removeDefaultGateway(const char* ifname);
int addBroadcastRoute(const char* ifname);

/* Only in the lab's stand-in library (the device's has none, and the adapter then sets the
 * host name itself): asked for a host name change, it applies it only under its network
 * opt-in and otherwise records it. 0 when recorded or applied. */
int vuviviLabSetHostName(const char* name, unsigned long length) __attribute__((weak));

#ifdef __cplusplus
}
#endif

#endif
