// Node ids of namespace 0 (the standard's numbers) that the server's namespaces name, and
// the node classes. Each is a node of the server's namespace 0 (addrspace.cpp).
#pragma once

#include <cstdint>

namespace kel::platform::opcua {

namespace nodeclass {
inline constexpr uint32_t Object = 1, Variable = 2, Method = 4, ObjectType = 8, VariableType = 16,
                          ReferenceType = 32, DataType = 64, View = 128;
}

namespace ns0 {
// Data types: the built-in ones carry the number of their variant type.
inline constexpr uint32_t Boolean = 1, SByte = 2, Byte = 3, Int16 = 4, UInt16 = 5, Int32 = 6,
                          UInt32 = 7, Int64 = 8, UInt64 = 9, Float = 10, Double = 11, String = 12,
                          DateTime = 13, Guid = 14, ByteString = 15, XmlElement = 16, NodeId = 17,
                          ExpandedNodeId = 18, StatusCode = 19, QualifiedName = 20,
                          LocalizedText = 21, Structure = 22, DataValue = 23, BaseDataType = 24,
                          DiagnosticInfo = 25, Number = 26, Integer = 27, UInteger = 28,
                          Enumeration = 29, BuildInfo = 338, ServerState = 852,
                          ServerStatusDataType = 862;
// Reference types.
inline constexpr uint32_t References = 31, NonHierarchicalReferences = 32,
                          HierarchicalReferences = 33, HasChild = 34, Organizes = 35,
                          HasTypeDefinition = 40, Aggregates = 44, HasSubtype = 45,
                          HasProperty = 46, HasComponent = 47;
// Object and variable types.
inline constexpr uint32_t BaseObjectType = 58, FolderType = 61, BaseVariableType = 62,
                          BaseDataVariableType = 63, PropertyType = 68, ServerType = 2004,
                          ServerStatusType = 2138, BuildInfoType = 3051;
// Instances.
inline constexpr uint32_t RootFolder = 84, ObjectsFolder = 85, TypesFolder = 86, ViewsFolder = 87,
                          ObjectTypesFolder = 88, VariableTypesFolder = 89, DataTypesFolder = 90,
                          ReferenceTypesFolder = 91, Server = 2253, ServerArray = 2254,
                          NamespaceArray = 2255, ServerStatus = 2256, StartTime = 2257,
                          CurrentTime = 2258, State = 2259, ServerBuildInfo = 2260;
}  // namespace ns0

}  // namespace kel::platform::opcua
