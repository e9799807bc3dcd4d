#pragma once

// The program-name object (class 0x64, instance 1): Get_Attributes_All answers the device's
// product name as a STRING. Logix-style tag drivers read it first when they connect, as the
// name of the controller's program, and give up when it is missing.

#include <cstdint>

#include "runtime/object_list.hpp"

inline constexpr std::uint16_t kClassProgramName = 0x64;

void eips_programName_getAttributesAll(CpfContext* ctx, std::uint16_t row);

inline constexpr ServiceRow kProgramNameServices[] = {
    {kClassProgramName,
     1,
     {eips_programName_getAttributesAll, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
      nullptr}},
};
inline constexpr CipObject kProgramNameObject{.services = kProgramNameServices};
