// A row of screenshot thumbnails; a thumbnail opens the lightbox at its picture.
import { useState } from "react";
import { ChevronLeft, ChevronRight, X } from "lucide-react";
import { Modal } from "../../shared/Modal";

export interface Screenshot {
  thumbnail: string;
  full: string;
}

/** The screenshots of a details answer with both pictures as text. */
export function screenshotsOf(value: unknown): Screenshot[] {
  if (!Array.isArray(value)) return [];
  return value.filter(
    (entry): entry is Screenshot =>
      typeof entry === "object" &&
      entry !== null &&
      typeof (entry as Screenshot).thumbnail === "string" &&
      typeof (entry as Screenshot).full === "string",
  );
}

export function ScreenshotGallery({
  screenshots,
  title,
  featured = false,
}: {
  screenshots: Screenshot[];
  title: string;
  featured?: boolean;
}) {
  const [open, setOpen] = useState<number | null>(null);
  return (
    <>
      <div className="storefront-gallery" data-featured={featured && screenshots.length === 3 ? "true" : undefined}>
        {screenshots.map((shot, index) => (
          <button key={index} type="button" aria-label={`View screenshot ${index + 1}`} onClick={() => setOpen(index)}>
            <img src={shot.thumbnail} alt="" loading="lazy" referrerPolicy="no-referrer" />
          </button>
        ))}
      </div>
      {open !== null && screenshots[open] && (
        <Modal className="storefront-lightbox" label={`${title} screenshots`} onClose={() => setOpen(null)}>
          <div className="dialog-heading">
            <p className="metadata">
              Screenshot {open + 1} of {screenshots.length}
            </p>
            <button type="button" className="icon-button" aria-label="Close screenshot" data-autofocus onClick={() => setOpen(null)}>
              <X size={18} aria-hidden="true" />
            </button>
          </div>
          <img
            className="storefront-lightbox-picture"
            src={screenshots[open].full}
            alt={`${title} screenshot ${open + 1}`}
            referrerPolicy="no-referrer"
          />
          {screenshots.length > 1 && (
            <div className="dialog-actions">
              <button type="button" className="button secondary" disabled={open === 0} onClick={() => setOpen(open - 1)}>
                <ChevronLeft size={16} aria-hidden="true" /> Previous
              </button>
              <button
                type="button"
                className="button secondary"
                disabled={open === screenshots.length - 1}
                onClick={() => setOpen(open + 1)}
              >
                Next <ChevronRight size={16} aria-hidden="true" />
              </button>
            </div>
          )}
        </Modal>
      )}
    </>
  );
}
