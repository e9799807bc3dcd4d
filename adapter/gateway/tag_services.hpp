#pragma once

// Read Tag (0x4C), Write Tag (0x4D) and the masked write (0x4E) on symbolic paths, served
// for the gateway's tags. Reached from the router for requests with a symbolic segment and
// from the embedded-request dispatcher.

struct CipRequest;
struct CipResponse;

void process_CIP_Data_Read(const CipRequest* req, CipResponse* rsp);
void process_CIP_Data_Write(const CipRequest* req, CipResponse* rsp);
// Service 0x4E: checks the masks against their declared size and changes nothing.
void process_CIP_Data_Mask(const CipRequest* req, CipResponse* rsp);

// Picks one of the three by the request's service.
void eips_tag_service(const CipRequest* req, CipResponse* rsp);
