/*
 * Looks up registered endpoint kinds by name and vets each new registration, throwing
 * std::logic_error so that a bad catalogue stops start-up.
 */
#include "EndpointKinds.h"

// A linear scan in registration order; because Check rejects a taken name, at most one entry can
// match.
const EndpointKind_t* EndpointKinds::Find(const std::string& name) const
{
    for (const EndpointKind_t& kind : m_Kinds)
    {
        if (kind.name == name)
        {
            return &kind;
        }
    }
    return nullptr;
}

void EndpointKinds::Check(const std::string& kind, EndpointDirection_e direction, MediaForm_e form,
                          EndpointDirection_e recordDirection, MediaForm_e recordForm) const
{
    // MEDIA_FORM_NONE is refused even when both sides agree on it, so every registered kind has a
    // media interface.
    if (direction != recordDirection || form != recordForm || form == MEDIA_FORM_NONE)
    {
        throw std::logic_error("The endpoint kind " + kind + " is registered as " + DescribeEndpoint(direction, form) +
                               " but its record is a " + DescribeEndpoint(recordDirection, recordForm) +
                               "; the server does not start.");
    }
    // The duplicate check comes second, so a kind that is both mismatched and a duplicate is
    // reported as mismatched.
    if (Find(kind) != nullptr)
    {
        throw std::logic_error("The endpoint kind " + kind + " is registered twice; the server does not start.");
    }
}
