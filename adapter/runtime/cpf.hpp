#pragma once

#include <cstdint>

#include "runtime/encap.hpp"

// Sets up the object stores and the router's request and reply buffers (start-up step).
void eips_cpf_init();

// Handles the body of a SendRRData or SendUnitData message: `data` holds the hdr->length bytes
// that followed the encapsulation header. Replies (or error replies) are sent from here.
void eips_cpf_process(const EncapHeader* hdr, const std::uint8_t* data, const PeerContext* peer);
