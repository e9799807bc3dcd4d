/* The gateway platform library as the adapter calls it (C linkage). The device ships its own
 * vuvivi.so; platform/ builds our replacement with the same functions. */
#ifndef ZRM_VUVIVI_H
#define ZRM_VUVIVI_H

#ifdef __cplusplus
extern "C" {
#endif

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

/* The remaining functions (diagnostics, SMS, network configuration) are declared below by
 * the platform library's owner. */

#ifdef __cplusplus
}
#endif

#endif
