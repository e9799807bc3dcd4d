#pragma once

// Read Tag (0x4C), Write Tag (0x4D), their fragmented forms (0x52, 0x53) and the masked write
// (0x4E) on symbolic paths, served for the gateway's tags. Reached from the router for requests
// with a symbolic segment, however they arrive. Each answers from the request alone, except
// that the pieces of a fragmented write of ZRM58_SMS_Data are assembled for the session that
// sent them (one assembly at a time).

#include <cstdint>

#include "runtime/object_list.hpp"

// Reads are bounded by the member or tag the path names. The write-only tags read as zeros.
void process_CIP_Data_Read(const CipRequest* req, CipResponse* rsp);
void process_CIP_Data_Write(const CipRequest* req, CipResponse* rsp);
// The same value as Read Tag from a byte offset; 0x06 with what fits when the rest does not.
void process_CIP_Data_ReadFragmented(const CipRequest* req, CipResponse* rsp);
// Write Tag with a byte offset into the value, from the encapsulation session `session`: the
// same refusals; a trigger acts on its one piece, an SMS is sent when its last piece arrives.
void process_CIP_Data_WriteFragmented(const CipRequest* req, CipResponse* rsp,
                                      std::uint32_t session);
// Service 0x4E: checks the masks against their declared size and changes nothing.
void process_CIP_Data_Mask(const CipRequest* req, CipResponse* rsp);

// Drops a fragmented write being assembled (start-up and tests).
void eips_tag_resetAssembly();

// Picks one of them by the request's service.
void eips_tag_service(const CipRequest* req, CipResponse* rsp, std::uint32_t session);
// The router's symbolic route: the same with the request and reply of `ctx`.
void eips_tag_process(CpfContext* ctx);

// Not a CIP class: the list entry through which symbolic paths reach the tag services.
inline constexpr CipObject kTagServices{.symbolic = eips_tag_process};
