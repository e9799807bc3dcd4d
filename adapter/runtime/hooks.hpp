#pragma once

#include <cstdint>

// Start-up steps and status sources that the entry and the sessions call, one per part, each
// defined by the part that owns it.

struct ConnectionRecord;

// Every listed object's start-up step, in list order (runtime/object_list.hpp).
void eips_objects_init();
// The I/O configuration and the assembly data areas.
void eips_data_init();
// The Identity status word (attribute 5 of instance 1), computed each pass by the entry and
// served by the Identity object and the ListIdentity reply (objects/identity.cpp).
void eips_identity_setStatus(std::uint16_t status);
std::uint16_t eips_identity_status();
// A class 0/1 connection timed out; cleared by the next successful Forward_Open, read by the
// entry for the status (defined by the entry).
extern "C" std::uint8_t connectionTimedOut;
// The gateway tag registry (adapter/gateway/startup.cpp).
void eips_tags_init();
// The five class 3 connection records with their watchdog timers (connmgr.cpp).
void eips_class3_init();
// Whether any class 3 connection record is in use.
bool eips_class3_anyInUse();
// Closes one class 3 connection of a session that ends: timers stopped, record cleared.
void eips_class3_close(ConnectionRecord* record);
// The ten class 0/1 connection records with their watchdog and production timers.
void eips_io_init();
// Counts the active class 0/1 connections into the I/O status block; returns the count.
std::uint16_t eips_io_countActive();
// A datagram on the I/O port.
void eips_io_consume(std::uint32_t addrHost, const std::uint8_t* data, std::uint32_t len);
// The TCP/IP Interface object's status word; bit 0 = the interface is configured
// (objects/tcpip.cpp).
std::uint32_t eips_tcpip_status();
// Applies an accepted Interface Configuration write, once the pass that answered it is over.
void eips_tcpip_applyPending();
// An electronic key's fields against the Identity: 0 when they match, else the extended status
// (0x0114 vendor or product code, 0x0115 device type, 0x0116 revision) (objects/identity.cpp).
std::uint16_t eips_electronicKeyStatus(std::uint16_t vendor, std::uint16_t deviceType,
                                       std::uint16_t productCode, std::uint16_t revision);
