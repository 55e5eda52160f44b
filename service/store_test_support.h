// Test support: objects written straight into a store, as the service would
// register them.
//
// Threading: as the store.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/common/text_conversion.h"
#include "enterprise/common/dml/object_key.h"
#include "enterprise/common/por/in_memory_unit_factory.h"
#include "enterprise/common/por/test_support/make_units.h"
#include "enterprise/common/por/utils.h"
#include "service/object_key.h"
#include "service/store.h"

namespace ServiceTesting {

// Writes the objects <prefix><first> .. <prefix><first + count - 1> into
// `store` under `serviceCode`, in one transaction: each a composite of the
// string properties "ID" (its key, marked "PrimaryKey"), "Kind" and
// `property`.
inline Common::Error InsertObjects(Service::Store& store, int32_t serviceCode, const std::string& prefix, int first,
                                   int count, const std::u16string& kind, const std::string& property,
                                   const std::u16string& value)
{
    const Por::Construction::InMemoryUnitFactory factory;
    const PorTesting::Make m(factory);
    return store.Run(Service::Store::Mode::Write, [&](Service::Transaction& objects) {
        Common::Error error;
        for (int i = first; error.IsSuccess() && i < first + count; ++i) {
            const std::u16string id = Common::FromUtf8((prefix + std::to_string(i)).c_str());
            const auto object = m.Composite(m.Prop("ID", m.With(m.String(id), "PrimaryKey", m.Nil())),
                                            m.Prop("Kind", m.String(kind)),
                                            m.Prop(Por::Name(property), m.String(value)));
            std::vector<unsigned char> body;
            Por::Util::WriteBinaryUnit(*object, body);
            error = objects.Insert(serviceCode, Service::MakeKeyBytes(Dml::GetObjectKey(*object)), body);
        }
        return error;
    });
}

} // namespace ServiceTesting
