// The search palette over the places: type to filter, arrows to move,
// Enter to run, Escape to close. The pinned places show under "Go to"
// while the search is empty; a search that finds nothing says so.
import { Search } from "lucide-react";
import { type KeyboardEvent, useEffect, useMemo, useRef, useState } from "react";
import { Icon } from "@/ui/icon";
import { type Place, searchPlaces } from "./places";

export interface PaletteProps {
  places: readonly Place[];
  onClose: () => void;
}

export function Palette({ places, onClose }: PaletteProps) {
  const [query, setQuery] = useState("");
  const [active, setActive] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  const shown = useMemo(() => searchPlaces(places, query), [places, query]);
  const current = Math.min(active, Math.max(0, shown.length - 1));

  useEffect(() => input.current?.focus(), []);

  const choose = (place: Place | undefined) => {
    if (!place) return;
    onClose();
    place.run();
  };

  const onKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "ArrowDown") setActive(shown.length === 0 ? 0 : (current + 1) % shown.length);
    else if (event.key === "ArrowUp") setActive(shown.length === 0 ? 0 : (current - 1 + shown.length) % shown.length);
    else if (event.key === "Enter") choose(shown[current]);
    else if (event.key === "Escape") onClose();
    else return;
    event.preventDefault();
    event.stopPropagation();
  };

  return (
    <div className="hub-palette-veil" onMouseDown={onClose}>
      <div className="hub-palette" role="dialog" aria-label="Search" onMouseDown={(event) => event.stopPropagation()}>
        <label className="hub-palette-search">
          <Icon icon={Search} size={17} />
          <input
            ref={input}
            value={query}
            placeholder="Search pages, settings and apps"
            aria-label="Search"
            aria-controls="hub-palette-list"
            aria-activedescendant={shown[current] ? `palette-${shown[current].id}` : undefined}
            onChange={(event) => {
              setQuery(event.target.value);
              setActive(0);
            }}
            onKeyDown={onKey}
          />
        </label>
        {query.trim() === "" && <p className="hub-palette-group">Go to</p>}
        {query.trim() !== "" && shown.length === 0 && (
          <p className="hub-palette-empty" role="status">
            No matches
          </p>
        )}
        <ul className="hub-palette-list" id="hub-palette-list" role="listbox" aria-label="Places">
          {shown.map((place, i) => (
            <li
              key={place.id}
              id={`palette-${place.id}`}
              role="option"
              aria-selected={i === current}
              className={`hub-palette-entry${i === current ? " active" : ""}`}
              onMouseEnter={() => setActive(i)}
              onClick={() => choose(place)}
            >
              <Icon icon={place.icon} size={16} />
              <span className="hub-palette-label">{place.label}</span>
              {place.hint && <span className="hub-palette-hint">{place.hint}</span>}
            </li>
          ))}
        </ul>
      </div>
    </div>
  );
}
