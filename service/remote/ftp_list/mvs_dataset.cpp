// IBM MVS data sets:
//   Volume Unit Referred   Ext Used Recfm Lrecl BlkSz Dsorg Dsname
//   VOL001 3390 2004/03/15 1   15   FB    80    3120  PS    USER.DATA
//   VOL002 3390 VSAM USER.CLUSTER
#include "service/remote/ftp_list/dates.hpp"
#include "service/remote/ftp_list/layouts.hpp"
#include "service/remote/ftp_list/tokens.hpp"

namespace ftp::listing {

bool parse_mvs_dataset(std::string_view line, line_context& ctx)
{
    listing_entry& e = ctx.entry;
    tokenizer t(line);
    auto volume = t.next();
    auto unit = t.next();
    auto third = t.next();
    if (!volume || !unit || !third)
        return false;
    // A third token that is not a date must be exactly "VSAM". The rest of the line, with no blank
    // inside, is then the name, and nothing else is set.
    if (!parse_short_date(*third, e, ctx.text)) {
        if (*third != "VSAM")
            return false;
        auto name = t.rest();
        if (!name || name->find(' ') != std::string_view::npos)
            return false;
        e.name = ctx.text.decode(*name, true);
        return true;
    }
    auto extents = t.next();
    if (!extents || !is_numeric(*extents))
        return false;
    auto used = t.next();
    if (!used)
        return false;
    // A numeric used count must be followed by a non-numeric record format. A non-numeric used
    // token is taken as the format itself, which is allowed only when the extents token is six or
    // more bytes long.
    if (is_numeric(*used)) {
        auto recfm = t.next();
        if (!recfm || is_numeric(*recfm))
            return false;
    } else if (extents->size() < 6) {
        return false;
    }
    auto lrecl = t.next();
    auto blksize = t.next();
    if (!lrecl || !blksize || !is_numeric(*lrecl) || !is_numeric(*blksize))
        return false;
    auto dsorg = t.next();
    auto name = t.next();
    if (!dsorg || !name)
        return false;
    // PO entries become folders with size -1. The name is one token, not the rest of the line.
    if (*dsorg == "PO") {
        e.is_folder = true;
        e.size = -1;
    } else {
        e.size = 100;  // the listing gives no byte count
    }
    e.name = ctx.text.decode(*name, true);
    return true;
}

}  // namespace ftp::listing
