/*
 * Runs one book fetch and reports its outcome as a Fetched. The path is: work out the format and
 * folder, look the book up with resolveLink and stop if it is present, call the absent hook, make
 * the folder, and stop there in a dry run. Otherwise it downloads into a locked staging file with
 * GetStaged. A held lock is reported as busy, not failed. In stage mode the staged download is
 * handed back; otherwise it is finished and recorded. recordFetched lets stage-mode callers record
 * afterwards.
 */
#include "library/fetch.h"

#include "base/files.h"
#include "library/name.h"

namespace opds::library {

Fetched FetchBook(const ContextPtr& ctx, device::Device& dev, http::Client& client,
                  const CatalogRef& catalog, const catalog::Entry& entry, const catalog::Link& link,
                  const http::Login& login, FetchMode mode, const FetchHooks& hooks) {
  Fetched out;
  out.format = BookFormat(link);
  out.folder = dev.Dir(out.format);
  // fail moves out away, so each use is a return and nothing reads out after it.
  auto fail = [&](Fetched::Step step, Error err) {
    out.kind = Fetched::Kind::kFailed;
    out.step = step;
    out.error = std::move(err);
    return std::move(out);
  };

  auto dest = resolveLink(dev, catalog, entry, link);
  // A failed lookup leaves path empty.
  if (!dest) return fail(Fetched::Step::kResolve, dest.error());
  out.path = dest->path;
  out.rel = std::move(dest->rel);
  if (dest->exists) {
    out.kind = Fetched::Kind::kPresent;
    return out;
  }
  // The dry run skips this hook but still makes the folder below.
  if (mode != FetchMode::kDryRun && hooks.absent) hooks.absent();
  if (Status made = MkdirAll(out.folder, 0755); !made) {
    return fail(Fetched::Step::kMkdir, made.error());
  }
  if (mode == FetchMode::kDryRun) {
    out.kind = Fetched::Kind::kWouldFetch;
    return out;
  }

  download::GetOptions options;
  options.link_type = link.Type;
  options.link_format = out.format;
  options.stated_length = link.Length;
  options.on_locked = hooks.started;
  // A book hosted elsewhere, or linked over plain http from a page served
  // over https, never sees the login.
  options.login = login;
  auto got = download::GetStaged(ctx, client, link.Href, out.path, hooks.progress, options);
  if (!got) {
    // A lock held by another run ends as kBusy with its error, and step stays kNone.
    if (download::IsBusy(got.error())) {
      out.kind = Fetched::Kind::kBusy;
      out.error = got.error();
      return out;
    }
    return fail(Fetched::Step::kDownload, got.error());
  }
  // size is read before *got is moved into staged.
  out.size = got->size();
  if (mode == FetchMode::kStage) {
    out.kind = Fetched::Kind::kStaged;
    out.staged.emplace(std::move(*got));
    return out;
  }
  if (Status finished = got->Finish(); !finished) {
    return fail(Fetched::Step::kDownload, finished.error());
  }
  out.kind = Fetched::Kind::kDownloaded;
  // A failed record leaves the kind kDownloaded: the file is in place, and only record_error says
  // what went wrong.
  if (Status noted = recordFetched(dev, catalog, entry, link, out); !noted) {
    out.record_error = noted.error();
  }
  return out;
}

Status recordFetched(device::Device& dev, const CatalogRef& catalog, const catalog::Entry& entry,
                     const catalog::Link& link, const Fetched& got) {
  // Without the record a later look would judge the file by its name and
  // size, which servers that rewrite books as they serve them never match.
  return recordDownload(dev, catalog, entry, link, got.format, got.path, got.size, got.rel);
}

}  // namespace opds::library
