// Release notes as a list of points, each after a dot of the given colour.
import "./updates.css";

export function PointList({ points, color }: { points: readonly string[]; color: string }) {
  return (
    <ul className="updates-points">
      {points.map((point, i) => (
        <li key={i}>
          <span className="updates-dot" style={{ background: color }} aria-hidden="true" />
          {point}
        </li>
      ))}
    </ul>
  );
}
