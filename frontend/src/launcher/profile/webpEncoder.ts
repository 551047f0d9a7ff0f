// WebP encoding with libwebp compiled to WebAssembly: the desktop engine's canvas has no WebP
// encoder (it answers PNG for "image/webp"). The module is compiled from its bytes, so the
// content type the page's files are served with does not matter.
import { defaultOptions } from "@jsquash/webp/meta.js";
import type { WebPModule } from "@jsquash/webp/codec/enc/webp_enc.js";
import wasmUrl from "@jsquash/webp/codec/enc/webp_enc.wasm?url";

export type WasmSource = () => Promise<ArrayBuffer>;

let loading: Promise<WebPModule> | null = null;

async function load(source: WasmSource): Promise<WebPModule> {
  const [{ default: factory }, bytes] = await Promise.all([import("@jsquash/webp/codec/enc/webp_enc.js"), source()]);
  const compiled = await WebAssembly.compile(bytes);
  return factory({
    noInitialRun: true,
    instantiateWasm: (imports: WebAssembly.Imports, done: (instance: WebAssembly.Instance) => void) => {
      const instance = new WebAssembly.Instance(compiled, imports);
      done(instance);
      return instance.exports;
    },
  } as never);
}

/** The encoder, loaded once; a failed load is tried again on the next call. */
export function webpEncoder(source: WasmSource = () => fetch(wasmUrl).then((answer) => answer.arrayBuffer())): Promise<WebPModule> {
  if (!loading) {
    loading = load(source);
    loading.catch(() => {
      loading = null;
    });
  }
  return loading;
}

/** Encodes RGBA pixels as WebP at a quality from 0 to 1; null when the encoder gives nothing. */
export async function encodeWebp(
  pixels: { data: Uint8ClampedArray; width: number; height: number },
  quality: number,
  source?: WasmSource,
): Promise<Blob | null> {
  const encoder = await webpEncoder(source);
  const out = encoder.encode(pixels.data as unknown as BufferSource, pixels.width, pixels.height, {
    ...defaultOptions,
    quality: Math.round(quality * 100),
  });
  return out ? new Blob([out.slice().buffer], { type: "image/webp" }) : null;
}
