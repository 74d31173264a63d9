#pragma once
// The client store and the service client each name a service id with a type of their own; the
// client manager moves between them.

#include "client-store/ids.hpp"
#include "service/ids/ids.hpp"

namespace quarnet {

inline ServiceId service_id_from(const brenik::ServiceId& id) {
  return {id.kind == brenik::ServiceIdKind::Pni ? ServiceIdKind::Pni : ServiceIdKind::Aci, id.uuid};
}

inline brenik::ServiceId service_id_to_brenik(const ServiceId& id) {
  return {id.kind == ServiceIdKind::Pni ? brenik::ServiceIdKind::Pni : brenik::ServiceIdKind::Aci, id.uuid};
}

}  // namespace quarnet
