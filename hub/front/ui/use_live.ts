// Whether the view that holds this is still mounted: answers that come back
// after it went are dropped.
import { useEffect, useRef } from "react";

export function useLive(): { readonly current: boolean } {
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  return live;
}
