/*
 * Free helpers shared by the transformation classes. One passes a world point through a list of
 * transformations, one after another. Others sort transformations into families by substring or
 * exact tests on the upper-cased type tag each returns; the free-form test works on a file name
 * and its extension. The last writes text under a temporary name, which the result file set then
 * places onto the real name.
 */
#include "kvrTransformUtils.h"

#include <cstdio>
#include <fstream>
#include <iostream>

#include "kvrResultFileSet.h"
#include "kvrTransformBase.h"
#include "kvrUtil.h"

namespace kvr
{
bool TransformWorld2WorldByCollection(const kvrTransformBase* const* list, int count, int dimension,
                                      const float* in, float* out)
{
    // The copy happens before the list is checked, so out holds the input point even when false is
    // returned. At most four entries are copied, and entries of out from dimension on keep
    // whatever they held.
    for (int i = 0; i < dimension && i < 4; ++i)
        out[i] = in[i];
    if (list == nullptr || count <= 0)
        return false;
    for (int k = 0; k < count; ++k)
    {
        if (list[k] == nullptr)
            continue;
        // A snapshot of the running point is needed because TransformWorldToWorld writes into out,
        // which would otherwise also be its input. The list is applied front to back, so a shift
        // of +1 and then +2 along x takes x = 0 to 3.
        const float p[4] = {out[0], out[1], out[2], out[3]};
        list[k]->TransformWorldToWorld(p, out);
    }
    return true;
}

bool IsAffTransform(const kvrTransformBase* t)
{
    if (t == nullptr)
        return false;
    return kvr::str_get_uppercase(t->GetTransformType()).find("AFF") != std::string::npos;
}

bool IsExactlyAffTransform(const kvrTransformBase* t) { return t != nullptr && t->GetTransformType() == "AFF"; }

bool IsAffineMatrix(const kvrTransformBase* t)
{
    if (t == nullptr)
        return false;
    const std::string tag = kvr::str_get_uppercase(t->GetTransformType());
    return tag.find("AFF") != std::string::npos || tag.find("MTX") != std::string::npos;
}

bool IsFFDTransform(std::string s)
{
    kvr::case_upper(s);
    const std::string ext = kvr::GetExtension(s);
    // Both the bare string and its extension are tested, so the tag "FFD" and a file name ending
    // ".grid" both pass. "NII" and "GIPL", which the factory also maps to the free-form class, do
    // not pass, and kvrTransformFFDBase::SetTransformFromFile reads such names as images instead.
    return s == "FFD" || s == "GRID" || s == "FBS" || ext == "FFD" || ext == "GRID" || ext == "FBS";
}

bool IsFFDTransform(const kvrTransformBase* t)
{
    if (t == nullptr)
        return false;
    return IsFFDTransform(t->GetTransformType());
}

bool WriteTransformTextFile(const std::string& name, const std::string& text)
{
    // Written under a temporary name beside `name` and renamed into place (by
    // the active result file set with the rest of its result), so that a
    // failed write leaves neither a partial file nor a damaged old one.
    std::string temporary = TemporaryNameBeside(name, ".txt");
    // Without a temporary name the file is written directly under its final name.
    if (temporary.empty())
        temporary = name;
    std::ofstream out(temporary.c_str(), std::ios::out | std::ios::trunc | std::ios::binary);
    if (!out.is_open())
    {
        std::cerr << "error: save to file name " << name << " fail! ";
        return false;
    }
    out << text;
    out.close();
    // fail() after close covers both a short write and a failed close; only when both succeed is
    // the temporary moved onto the final name.
    if (out.fail() || !kvrResultFileSet::Place(temporary, name))
    {
        // The temporary is removed only when it is a separate file, so the direct case never
        // deletes the final name.
        if (temporary != name)
            std::remove(temporary.c_str());
        std::cerr << "error: save to file name " << name << " fail! ";
        return false;
    }
    return true;
}
} // namespace kvr
