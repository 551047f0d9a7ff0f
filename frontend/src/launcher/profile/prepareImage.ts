// A picture chosen for the profile, scaled and re-encoded before it is uploaded: JPEG stays JPEG,
// everything else becomes WebP, at most 512 KiB. Only re-encoded pixels leave the machine.
import type { ArtSlot } from "./model";

export const MAX_FILE_BYTES = 20_971_520;
export const MAX_RESULT_BYTES = 524_288;
const QUALITY = 0.88;

export class ImagePreparationError extends Error {}

export interface PreparedImage {
  blob: Blob;
  preview: string;
}

export function slotLimit(slot: ArtSlot): number {
  return slot === "avatar" || slot === "frame" ? 384 : 1600;
}

/** The size of one attempt: at least one pixel each way. */
export function attemptSize(width: number, height: number, scale: number): { width: number; height: number } {
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

function readAsDataUrl(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(blob);
  });
}

function canvasBlob(canvas: HTMLCanvasElement, type: string): Promise<Blob | null> {
  return new Promise((resolve) => canvas.toBlob(resolve, type, QUALITY));
}

export async function prepareProfileImage(file: File, slot: ArtSlot): Promise<PreparedImage> {
  if (file.size > MAX_FILE_BYTES) throw new ImagePreparationError("Choose an image under 20 MB.");
  if (file.type !== "image/jpeg" && file.type !== "image/png" && file.type !== "image/webp")
    throw new ImagePreparationError("Choose a JPEG, PNG, or WebP image.");
  let bitmap: ImageBitmap;
  try {
    bitmap = await createImageBitmap(file);
  } catch {
    throw new ImagePreparationError("Could not open this image. Choose a different file.");
  }
  try {
    const canvas = document.createElement("canvas");
    const context = canvas.getContext("2d", { willReadFrequently: true });
    if (!context) throw new ImagePreparationError("Image processing is unavailable.");
    const jpeg = file.type === "image/jpeg";
    const encode = jpeg
      ? null
      : await import("./webpEncoder")
          .then((m) => m.encodeWebp)
          .catch(() => {
            throw new ImagePreparationError("Image processing is unavailable.");
          });
    let scale = Math.min(1, slotLimit(slot) / Math.max(bitmap.width, bitmap.height));
    for (let attempt = 0; attempt < 4; attempt++) {
      const size = attemptSize(bitmap.width, bitmap.height, scale);
      canvas.width = size.width;
      canvas.height = size.height;
      context.drawImage(bitmap, 0, 0, size.width, size.height);
      let blob: Blob | null;
      if (encode) {
        try {
          blob = await encode(context.getImageData(0, 0, size.width, size.height), QUALITY);
        } catch {
          throw new ImagePreparationError("Image processing is unavailable.");
        }
      } else {
        blob = await canvasBlob(canvas, "image/jpeg");
        // An engine that cannot write JPEG answers another type: never send it labelled as JPEG.
        if (blob && blob.type !== "image/jpeg") blob = null;
      }
      if (!blob) throw new Error();
      if (blob.size <= MAX_RESULT_BYTES) return { blob, preview: await readAsDataUrl(blob) };
      scale *= 0.7;
    }
    throw new ImagePreparationError("This image is too large after resizing. Choose a smaller file.");
  } finally {
    bitmap.close();
  }
}
