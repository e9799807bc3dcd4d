#pragma once

// How a CIP object declares itself to the message router. Each object's header gives one
// constexpr CipObject with its ServiceTable and AttributeTable rows; one list of objects (the
// daemon's in objects/object_list.cpp, a test's in its own file) is turned into the router's
// tables at compile time by EIPS_OBJECT_TABLES. The router knows no object by name.

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <type_traits>

#include "runtime/hooks.hpp"
#include "runtime/router.hpp"

struct CipObject {
  std::span<const ServiceRow> services;
  std::span<const AttributeRow> attributes;
  // The class of an object that answers every service itself, however the request arrives.
  std::span<const ClassRow> classRows;
  // Its start-up step (stores filled, files read); nullptr when it has none. Called in list
  // order once the I/O configuration is loaded and before any request is served.
  void (*init)();
  // A Forward_Open or Forward_Close may name one of its service rows: a row whose Forward_Open
  // slot is empty answers "service not supported", any path that names no such row "path
  // destination unknown".
  bool connectionTarget;
  // The handler of symbolic-path requests, and the fallback tried for a request that no row
  // serves (vendor-specific classes reached without rows). The first object that has one
  // provides it.
  SymbolicHandler symbolic;
  FallbackHandler fallback;
};

// Classes with rows and no handlers: every service that has a slot answers "service not
// supported" (any other path to them "path destination unknown").
inline constexpr ServiceRow kMessageRouterServices[] = {{kClassMessageRouter, 0, {}},
                                                        {kClassMessageRouter, 1, {}}};
inline constexpr CipObject kMessageRouterObject{.services = kMessageRouterServices,
                                                .connectionTarget = true};
inline constexpr ServiceRow kPcccServices[] = {{kClassPccc, 0, {}}};
inline constexpr CipObject kPcccObject{.services = kPcccServices};

namespace objlist {

// The rows that the objects' `Rows` member spans hold, all together.
template <auto Rows, std::size_t N>
constexpr std::size_t rowCount(const CipObject (&objects)[N]) {
  std::size_t n = 0;
  for (const CipObject& o : objects) {
    n += (o.*Rows).size();
  }
  return n;
}

// Those rows in list order.
template <auto Rows, std::size_t Count, std::size_t N>
constexpr auto gather(const CipObject (&objects)[N]) {
  using Row = typename std::remove_reference_t<decltype(objects[0].*Rows)>::value_type;
  std::array<std::remove_cv_t<Row>, Count> out{};
  auto at = out.begin();
  for (const CipObject& o : objects) {
    at = std::copy((o.*Rows).begin(), (o.*Rows).end(), at);
  }
  return out;
}

// The service rows of the objects a connection request may name.
template <std::size_t N>
constexpr std::size_t connectionTargetCount(const CipObject (&objects)[N]) {
  std::size_t n = 0;
  for (const CipObject& o : objects) {
    n += o.connectionTarget ? o.services.size() : 0;
  }
  return n;
}

template <std::size_t Count, std::size_t N>
constexpr std::array<ConnectionTarget, Count> connectionTargets(const CipObject (&objects)[N]) {
  std::array<ConnectionTarget, Count> out{};
  std::size_t at = 0;
  for (const CipObject& o : objects) {
    if (o.connectionTarget) {
      for (const ServiceRow& r : o.services) {
        out[at++] = ConnectionTarget{&r};
      }
    }
  }
  return out;
}

// The first handler of the list in the `Handler` member (not a constant expression: GCC does
// not compare a function's address with null at compile time).
template <auto Handler, std::size_t N>
auto firstHandler(const CipObject (&objects)[N]) {
  for (const CipObject& o : objects) {
    if (o.*Handler != nullptr) {
      return o.*Handler;
    }
  }
  return std::remove_cvref_t<decltype(objects[0].*Handler)>{};
}

}  // namespace objlist

// Defines ServiceTable, AttributeTable, ClassTable, ConnectionTargets, SymbolicRoute,
// VendorFallback and eips_objects_init from `objects`, a constexpr array of CipObject in this
// translation unit. One use per program.
#define EIPS_OBJECT_TABLES(objects)                                                                \
  namespace {                                                                                      \
  constexpr auto kGatheredServices =                                                               \
      objlist::gather<&CipObject::services, objlist::rowCount<&CipObject::services>(objects)>(     \
          objects);                                                                                \
  constexpr auto kGatheredAttributes =                                                             \
      objlist::gather<&CipObject::attributes, objlist::rowCount<&CipObject::attributes>(objects)>( \
          objects);                                                                                \
  constexpr auto kGatheredClasses =                                                                \
      objlist::gather<&CipObject::classRows, objlist::rowCount<&CipObject::classRows>(objects)>(   \
          objects);                                                                                \
  constexpr auto kGatheredTargets =                                                                \
      objlist::connectionTargets<objlist::connectionTargetCount(objects)>(objects);                \
  }                                                                                                \
  const std::span<const ServiceRow> ServiceTable{kGatheredServices};                               \
  const std::span<const AttributeRow> AttributeTable{kGatheredAttributes};                         \
  const std::span<const ClassRow> ClassTable{kGatheredClasses};                                    \
  const std::span<const ConnectionTarget> ConnectionTargets{kGatheredTargets};                     \
  const SymbolicHandler SymbolicRoute = objlist::firstHandler<&CipObject::symbolic>(objects);      \
  const FallbackHandler VendorFallback = objlist::firstHandler<&CipObject::fallback>(objects);     \
  void eips_objects_init() {                                                                       \
    for (const CipObject& o : objects) {                                                           \
      if (o.init != nullptr) {                                                                     \
        o.init();                                                                                  \
      }                                                                                            \
    }                                                                                              \
  }
