// A search field with its magnifier and, while it holds text, a clear
// button labelled "Clear search". The field's own label names it.
import { Search, X } from "lucide-react";
import { Icon } from "./icon";
import "./search_field.css";

export interface SearchFieldProps {
  value: string;
  onChange: (value: string) => void;
  placeholder: string;
}

export function SearchField({ value, onChange, placeholder }: SearchFieldProps) {
  return (
    <div className="search-field">
      <Icon icon={Search} size={15} />
      <input type="search" placeholder={placeholder} aria-label={placeholder} value={value} onChange={(event) => onChange(event.target.value)} />
      {value !== "" && (
        <button type="button" className="search-field-clear" aria-label="Clear search" title="Clear search" onClick={() => onChange("")}>
          <Icon icon={X} size={14} />
        </button>
      )}
    </div>
  );
}
