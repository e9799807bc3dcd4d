#pragma once

// The two browse objects through which a programming tool lists the tags (Symbol object,
// class 0x6B) and reads the layout of their structures (Template object, class 0x6C). The router
// reaches them however a request arrives (its class table).

#include <cstdint>

#include "runtime/object_list.hpp"

struct CipRequest;
struct CipResponse;

// Every browse reply stays within this many data bytes.
inline constexpr std::uint16_t kBrowseReplyMax = 498;

// Symbol object: Get_Instance_Attribute_List (0x55) from `firstInstance` on.
void eips_symbol_process(const CipRequest* req, CipResponse* rsp, std::uint16_t firstInstance);
// Template object `instance`: Get_Attributes_All (0x01), Get_Attribute_List (0x03: attributes
// 1, 2, 4 and 5) and Read Template (0x4C).
void eips_template_process(const CipRequest* req, CipResponse* rsp, std::uint16_t instance);

// The class handlers: instance and attribute as the router walked them.
void eips_symbol_classHandler(CpfContext* ctx);
void eips_template_classHandler(CpfContext* ctx);

inline constexpr ClassRow kSymbolClassRows[] = {{kClassSymbol, eips_symbol_classHandler}};
inline constexpr CipObject kSymbolObject{.classRows = kSymbolClassRows};
inline constexpr ClassRow kTemplateClassRows[] = {{kClassTemplate, eips_template_classHandler}};
inline constexpr CipObject kTemplateObject{.classRows = kTemplateClassRows};
